#include "algo/vmodel/VAZOvazaDirozEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputFile.h"
#include "readdata/ref/Contig.h"

namespace vazo {

bool countGenotypeAlleles(std::string_view gt, std::vector<int32_t>& counts)
{
    size_t i = 0;
    while (i < gt.size()) {
        if (gt[i] != '.') {
            while (i < gt.size() && gt[i] == ' ') ++i;
            bool negative = false;
            if (i < gt.size() && (gt[i] == '-' || gt[i] == '+')) negative = gt[i++] == '-';
            const size_t first = i;
            uint64_t a = 0;
            for (; i < gt.size() && gt[i] >= '0' && gt[i] <= '9'; ++i)
                if (a < counts.size()) a = a * 10 + uint64_t(gt[i] - '0');
            if (i == first) return false;
            if (!negative && a < counts.size()) ++counts[a];
            if (i < gt.size() && gt[i] != '/' && gt[i] != '|') return false;
        } else {
            ++i;
        }
        ++i; // the separator, "/" or "|" alike
    }
    return true;
}

bool allelesEquivalent(std::string_view ra, std::string_view a, std::string_view rt, std::string_view t)
{
    if (t.size() + ra.size() != a.size() + rt.size()) return false;
    // a + rt[len(ra):] == t + ra[len(rt):]; at most one of the tails is
    // non-empty.
    const std::string_view tailT = rt.size() > ra.size() ? rt.substr(ra.size()) : std::string_view();
    const std::string_view tailA = ra.size() > rt.size() ? ra.substr(rt.size()) : std::string_view();
    std::string left, right;
    left.reserve(a.size() + tailT.size());
    left.append(a).append(tailT);
    right.reserve(t.size() + tailA.size());
    right.append(t).append(tailA);
    return left == right;
}

void formatRow(const DNAModelData& data, const FeatureRecord& f, double* values, std::string& out)
{
    data.featureValues(f, values);
    char buf[48];
    out.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, f.label).ptr - buf));
    const std::vector<FeatureSpec>& spec = f.variantType == 0 ? data.snpFeatures() : data.indelFeatures();
    for (const FeatureSpec& s : spec) {
        // Six significant digits in the general form, as printf's "%g" and
        // the default stream form write them ("nan" and "inf" as such):
        // trained models expect exactly this rounding. to_chars is the same
        // conversion without printf's cost.
        buf[0] = ',';
        const auto r = std::to_chars(buf + 1, buf + sizeof buf, values[size_t(s.index)], std::chars_format::general, 6);
        out.append(buf, size_t(r.ptr - buf));
    }
}

std::string weightText(float w)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", double(w));
    return buf;
}

} // namespace vazo

namespace {

constexpr uint32_t kContext = 1000; // bases read beyond each shard edge for the neighbourhood features
constexpr size_t kStreamBuffer = 1 << 16;

// The first sample-column value of key in sample s, or "" when absent.
std::string_view formatValue(const VCFCache::Event& e, int s, std::string_view key)
{
    for (EventFieldIterator it(&e, s); it.index >= 0; it.next())
        if (std::string_view(it.key, size_t(it.keyLen)) == key)
            return it.value ? std::string_view(it.value, size_t(it.valueLen)) : std::string_view();
    return {};
}

void splitAlts(const VCFCache::Event& e, std::vector<std::string_view>& out)
{
    out.clear();
    if (!e.has(VCFCache::Event::kAlt)) return;
    const std::string_view alt(e.column(VCFCache::Event::kAlt), e.length(VCFCache::Event::kAlt));
    if (alt.empty() || alt == ".") return;
    for (size_t i = 0;;) {
        const size_t c = alt.find(',', i);
        out.push_back(alt.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i));
        if (c == std::string_view::npos) break;
        i = c + 1;
    }
}

std::string_view refText(const VCFCache::Event& e)
{
    if (!e.has(VCFCache::Event::kRef)) return {};
    return {e.column(VCFCache::Event::kRef), e.length(VCFCache::Event::kRef)};
}

// A new file opened for writing through a large buffer; registered so that
// a failed run removes it. Never an existing file.
FILE* openPart(const std::string& path, std::vector<char>& buffer)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    registerCreatedFile(path);
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    buffer.resize(kStreamBuffer);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    return f;
}

} // namespace

VAZOvazaDiroz::Engine::Engine(const AlgoContext& ctx, VAZOvazaDiroz* algo)
    : Algo::Engine(ctx, algo), owner_(algo), values_(kNumFeatures)
{
    for (auto& r : algo->truthReaders_) truthCaches_.push_back(r->clone());
    for (auto& r : algo->trainingReaders_) trainCaches_.push_back(r->clone());
}

VAZOvazaDiroz::Engine::~Engine() { closeParts(false); }

void VAZOvazaDiroz::Engine::begin()
{
    Algo::Engine::begin();
    const uint32_t length = context->contig ? context->contig->length : 0;
    for (auto& c : truthCaches_) c->setContig(context->shard.contig, length);
    for (auto& c : trainCaches_) c->setContig(context->shard.contig, length);
    closeParts(false);
    // Named after the shard, so no two shards share their parts. Each
    // training VCF has its own twelve, so that the matrices can hold its
    // rows together whatever the shards.
    baseName_ = tempfile(owner_->p_.output, 0);
    paths_.clear();
    const size_t sets = std::max<size_t>(trainCaches_.size(), 1);
    for (size_t i = 0; i < sets; ++i) {
        std::string base = baseName_;
        if (i) {
            base += '.';
            base += std::to_string(i);
        }
        for (int k = 0; k < kMatrixFiles; ++k) paths_.push_back(base + matrixSuffix(k));
    }
    streams_.assign(kMatrixFiles, nullptr);
    buffers_.resize(kMatrixFiles);
    opened_ = 0;
    openSet();
}

void VAZOvazaDiroz::Engine::openSet()
{
    set_ = opened_++;
    for (size_t k = 0; k < kMatrixFiles; ++k) {
        const std::string& path = paths_[set_ * kMatrixFiles + k];
        streams_[k] = openPart(path, buffers_[k]);
        if (!streams_[k]) throw RuntimeError(algo->name + ": Failed to open tmp file " + path + ": " + std::strerror(errno));
    }
}

void VAZOvazaDiroz::Engine::exec(uint32_t, uint32_t to)
{
    // The walker steps through a shard in small windows; the shard is
    // labelled in one pass at its last step, so that each record is read
    // and its features computed once, and the rows of a shard come out by
    // training VCF, then position.
    if (to >= context->shard.end) labelShard(context->shard.start, context->shard.end);
}

void VAZOvazaDiroz::Engine::labelShard(uint32_t from, uint32_t to)
{
    const uint32_t w0 = from > kContext ? from - kContext : 0;
    const uint32_t w1 = to > UINT32_MAX - kContext ? UINT32_MAX : to + kContext;
    const bool byTruth = !truthCaches_.empty();
    for (size_t i = 0; i < trainCaches_.size(); ++i) {
        if (i >= opened_) {
            closeParts(true);
            openSet();
        }
        used_ = 0;
        if (byTruth)
            labelByTruth(i, w0, w1);
        else
            labelByInfo(i, w0, w1);
        for (size_t r = 0; r < used_; ++r) records_[r].dbPresent = owner_->dbFlags_[i];
        owner_->featureSet_.computeNeighbourhood(records_.data(), used_);
        writeRows(from, to, owner_->p_.weights[i]);
    }
}

void VAZOvazaDiroz::Engine::badValue(size_t i, const VCFCache::Event& e, const char* what, std::string_view value) const
{
    throw InvalidArgument(algo->name + ": Invalid " + what + " value '" + std::string(value) + "' at " + e.chrom() + ":" +
                          std::to_string(uint64_t(e.pos) + 1) + " in " + owner_->p_.trainingFiles[i]);
}

void VAZOvazaDiroz::Engine::labelByInfo(size_t i, uint32_t w0, uint32_t w1)
{
    VCFCache& cache = *trainCaches_[i];
    const VCFHeader& header = owner_->trainingHeaders_[i];
    cache.load(w0, w1);
    events_.clear();
    cache.getEvents(w0, w1, events_);
    for (const VCFCache::Event* e : events_) {
        if (e->pos < w0) continue;
        FeatureRecord& f = nextRecord();
        owner_->featureSet_.extractFeatures(parseVcfVariant(*e, header, record_), header, f);
        if (f.variantType < 0) { // not modelled: the applier skips it too
            --used_;
            continue;
        }
        f.label = -1;
        for (EventFieldIterator it(e, -1); it.index >= 0; it.next()) {
            if (std::string_view(it.key, size_t(it.keyLen)) != "LABEL" || !it.value) continue;
            std::string_view v(it.value, size_t(it.valueLen));
            v = v.substr(0, v.find(','));
            if (v.empty() || v == ".") break;
            // A label is a class of the four-class model, or -1 for none.
            if (!parseIntStrict(std::string(v).c_str(), -1, 3, f.label)) badValue(i, *e, "LABEL", v);
            break;
        }
    }
}

void VAZOvazaDiroz::Engine::labelByTruth(size_t i, uint32_t w0, uint32_t w1)
{
    VCFCache& truth = *truthCaches_[i];
    VCFCache& train = *trainCaches_[i];
    truth.load(w0, w1);
    truthEvents_.clear();
    truth.getEvents(w0, w1, truthEvents_);
    train.load(w0, w1);
    events_.clear();
    train.getEvents(w0, w1, events_);
    tagged_.clear();
    for (const VCFCache::Event* e : truthEvents_) tagged_.emplace_back(0, e);
    for (const VCFCache::Event* e : events_) tagged_.emplace_back(1, e);
    auto altOf = [](const VCFCache::Event* e) {
        return e->has(VCFCache::Event::kAlt) ? std::string_view(e->column(VCFCache::Event::kAlt)) : std::string_view();
    };
    std::stable_sort(tagged_.begin(), tagged_.end(), [&](const auto& x, const auto& y) {
        if (x.second->pos != y.second->pos) return x.second->pos < y.second->pos;
        if (x.second->end != y.second->end) return x.second->end < y.second->end;
        if (x.first != y.first) return x.first < y.first;
        return altOf(x.second) < altOf(y.second);
    });
    active_.clear();
    for (const auto& [tag, e] : tagged_) {
        if (e->pos < w0) continue;
        if (!active_.empty() && active_.front()->pos < e->pos) active_.clear();
        if (tag == 0) {
            active_.push_back(e);
            continue;
        }
        // A call with no truth record at its position says nothing about
        // itself: no row, and no part in its neighbours' features.
        if (active_.empty()) continue;
        labelEvent(i, *e, active_);
    }
}

FeatureRecord& VAZOvazaDiroz::Engine::nextRecord()
{
    // Slots are reused from shard to shard: a record's texts keep their
    // storage, and the list is not copied as it grows.
    if (used_ == records_.size()) records_.emplace_back();
    return records_[used_++];
}

void VAZOvazaDiroz::Engine::labelEvent(size_t i, const VCFCache::Event& e,
                                       const std::vector<const VCFCache::Event*>& truths)
{
    const VCFHeader& header = owner_->trainingHeaders_[i];
    const size_t slot = used_;
    owner_->featureSet_.extractFeatures(parseVcfVariant(e, header, record_), header, nextRecord());
    if (records_[slot].variantType < 0) {
        --used_;
        return;
    }
    FeatureRecord& f = records_[slot];
    const std::string_view refI = refText(e);
    splitAlts(e, trainAlts_);
    const size_t n = trainAlts_.size();
    ac_.assign(n + 1, 0);
    bool tpSeen = false;
    int matched = 0, unmatched = 0;
    for (const VCFCache::Event* t : truths) {
        std::string_view bd = formatValue(*t, 1, "BD");
        if (bd.empty()) bd = ".";
        if (bd == "TP") {
            tpSeen = true;
            break;
        }
        if (bd != "FP") continue;
        const std::string_view refT = refText(*t);
        splitAlts(*t, truthAlts_);
        tc_.assign(truthAlts_.size() + 1, 0);
        const std::string_view gt = formatValue(*t, 0, "GT");
        if (!vazo::countGenotypeAlleles(gt, tc_))
            throw InvalidArgument(algo->name + ": Invalid GT value '" + std::string(gt) + "' at " + t->chrom() + ":" +
                                  std::to_string(uint64_t(t->pos) + 1) + " in " + owner_->p_.truthFiles[i]);
        for (size_t r = 0; r < truthAlts_.size(); ++r) {
            bool any = false;
            for (size_t j = 0; j < n; ++j) {
                if (!vazo::allelesEquivalent(refI, trainAlts_[j], refT, truthAlts_[r])) continue;
                ac_[j + 1] += tc_[r + 1];
                any = true;
            }
            if (any)
                ++matched;
            else if (tc_[r + 1] != 0)
                ++unmatched;
        }
    }
    if (tpSeen) {
        const std::string_view gt = formatValue(e, 0, "GT");
        if (!vazo::countGenotypeAlleles(gt, ac_)) badValue(i, e, "GT", gt);
        matched = 1;
        unmatched = 0;
    }
    int32_t copies = 0;
    for (size_t j = 1; j <= n; ++j) copies += ac_[j];
    // The classes describe at most two ALT copies; a mapping that gives
    // more is not one of them.
    const bool tooMany = copies > 2;
    if (!tooMany && !tpSeen) ac_[0] = 2 - copies;

    int32_t label = -1;
    if (tooMany || unmatched > 0 || matched == 0 || n == 0 || n > 2)
        label = -1;
    else if (n == 1)
        label = ac_[1];
    else if (ac_[1] == 1 && ac_[2] == 1)
        label = 3;
    else
        label = f.ploidy <= 1 ? ac_[1] + ac_[2] : ac_[1];
    f.label = label;
    if (n != 2) return;
    FeatureRecord& mirrored = nextRecord();
    mirrored = records_[slot]; // nextRecord may have moved the record
    if (!owner_->featureSet_.mirrorRecord(mirrored)) {
        --used_;
        return;
    }
    if (label >= 0) mirrored.label = ac_[1] == 1 && ac_[2] == 1 ? 3 : ac_[2] + (mirrored.ploidy < 2 ? ac_[1] : 0);
}

void VAZOvazaDiroz::Engine::writeRows(uint32_t from, uint32_t to, float weight)
{
    const DNAModelData& data = owner_->featureSet_;
    const std::string& holdoutName = owner_->p_.holdout;
    const bool holdout = !holdoutName.empty() && holdoutName == context->shard.contig;
    const std::string w = vazo::weightText(weight) + "\n";
    for (size_t r = 0; r < used_; ++r) {
        FeatureRecord& f = records_[r];
        const uint32_t p = f.position;
        if (p < from || p >= to || f.label < 0) continue;
        data.encodeCategorical(f);
        const int set = holdout ? 2 : p % 100 >= 80 ? 1 : 0;
        const int k = (f.variantType == 0 ? 0 : 6) + 2 * set;
        row_.clear();
        vazo::formatRow(data, f, values_.data(), row_);
        row_ += '\n';
        // Buffered: the streams are flushed and checked once, in done.
        if (std::fwrite(row_.data(), 1, row_.size(), streams_[size_t(k)]) != row_.size()) noteWriteError(size_t(k));
        if (std::fwrite(w.data(), 1, w.size(), streams_[size_t(k) + 1]) != w.size()) noteWriteError(size_t(k) + 1);
    }
}

void VAZOvazaDiroz::Engine::noteWriteError(size_t k)
{
    if (writeErrno_ != 0) return;
    writeErrno_ = errno ? errno : EIO;
    writeErrFile_ = k;
}

void VAZOvazaDiroz::Engine::closeParts(bool report)
{
    std::string failure;
    const size_t first = set_ * kMatrixFiles;
    if (writeErrno_ != 0 && first + writeErrFile_ < paths_.size())
        failure = algo->name + ": Failed to write file " + paths_[first + writeErrFile_] + ": " + std::strerror(writeErrno_);
    writeErrno_ = 0;
    for (size_t k = 0; k < streams_.size(); ++k) {
        FILE* f = streams_[k];
        if (!f) continue;
        streams_[k] = nullptr;
        const bool bad = std::ferror(f) != 0;
        int e = bad ? EIO : 0;
        if (std::fflush(f) != 0 && e == 0) e = errno;
        if (std::fclose(f) != 0 && e == 0) e = errno;
        if ((bad || e != 0) && failure.empty())
            failure = algo->name + ": Failed to write file " + paths_[first + k] + ": " + std::strerror(e ? e : EIO);
    }
    if (report && !failure.empty()) throw RuntimeError(failure);
}

Algo::Result* VAZOvazaDiroz::Engine::done()
{
    // Every row reaches its file, or the run stops here: a model must not
    // be trained on a part cut short.
    closeParts(true);
    // A shard never labelled still hands over every part, empty.
    while (opened_ * kMatrixFiles < paths_.size()) {
        openSet();
        closeParts(true);
    }
    auto result = std::make_unique<Result>();
    result->baseName = baseName_;
    result->paths = paths_;
    baseName_.clear();
    paths_.clear();
    return result.release();
}
