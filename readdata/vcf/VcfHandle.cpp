/*
 * Reads sorted tab-separated lines in batches and turns each into a record with the keys it is
 * ordered by. A FetchState takes bytes from its handle's stream; fill packs whole lines into one
 * block that the records point into, and next hands them out, calling fill again when the batch is
 * used up. The stream position and range belong to the handle, so two cursors on one handle would
 * take lines from each other, while a clone has its own position.
 */
#include "readdata/vcf/VcfHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/Error.h"
#include "readdata/vcf/VcfLineSpan.h"

namespace {

constexpr int32_t kDefaultMaxLen = 1048576;

// Field k (0-based) of a tab-separated line; false when the line has fewer.
bool field(std::string_view line, int k, std::string_view& out)
{
    size_t at = 0;
    for (int i = 0; i < k; ++i) {
        const size_t tab = line.find('\t', at);
        if (tab == std::string_view::npos) return false;
        at = tab + 1;
    }
    const size_t tab = line.find('\t', at);
    out = line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
    return true;
}

} // namespace

// Takes a decimal number and at most one suffix letter. "64k" gives 64 * 1024 = 65536; "64kb"
// falls back to the default because a character follows the suffix, and "2G" does because 2 is
// more than INT32_MAX / 1073741824 = 1.
int32_t parseVcfMaxLen(const char* text)
{
    if (!text || !*text) return kDefaultMaxLen;
    // strtoll sets errno on overflow but does not clear it, so an ERANGE left from earlier would
    // reject a good value.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v <= 0) return kDefaultMaxLen;
    long long mult = 1;
    if (*end) {
        switch (*end) {
        case 'K': case 'k': mult = 1024; break;
        case 'M': case 'm': mult = 1048576; break;
        case 'G': case 'g': mult = 1073741824; break;
        default: return kDefaultMaxLen;
        }
        if (end[1]) return kDefaultMaxLen;
    }
    // Sizes are 32-bit: a setting of 2 GiB or more would wrap.
    if (v > INT32_MAX / mult) return kDefaultMaxLen;
    return static_cast<int32_t>(v * mult);
}

int32_t vcfMaxLen()
{
    static const int32_t value = parseVcfMaxLen(std::getenv("VCF_MAX_LEN"));
    return value;
}

int32_t vcfSortLineSpan(std::string_view line)
{
    std::string_view id;
    if (!field(line, 2, id)) return -1;
    if (id == "*") return 1;
    VcfLineSpan s;
    if (!vcfLineSpan(line, s)) return -1;
    return static_cast<int32_t>(s.end - s.start);
}

VcfContigMap::VcfContigMap(const std::vector<Contig>& contigs)
{
    map_.reserve(contigs.size());
    for (size_t i = 0; i < contigs.size(); ++i) map_[contigs[i].name] = static_cast<int32_t>(i);
}

int32_t VcfContigMap::find(std::string_view name) const
{
    // The transparent hash and equality let the view be looked up without building a std::string
    // for each line.
    auto it = map_.find(name);
    return it == map_.end() ? -1 : it->second;
}

// ---- VcfHandle ----

VcfHandle::VcfHandle(std::string label, const std::vector<Contig>* contigs, std::string path)
    : label_(std::move(label)), contigs_(contigs), map_(std::make_shared<VcfContigMap>(*contigs)),
      path_(std::move(path))
{
    stream_.reset(openIOHandleGz(path_.c_str(), "r"));
    if (!stream_)
        throw RuntimeError(format_message("%s: Cannot not open file %s, %s", label_.c_str(), path_.c_str(),
                                          std::strerror(errno)));
}

VcfHandle::~VcfHandle() = default;

std::unique_ptr<VcfHandle> VcfHandle::clone() const
{
    // The name map is shared, not rebuilt. The byte range is not copied: a clone has rangeEnd_ -1
    // and reads to the end of the file until setRange is called on it.
    std::unique_ptr<VcfHandle> c(new VcfHandle);
    c->label_ = label_;
    c->contigs_ = contigs_;
    c->map_ = map_;
    c->path_ = path_;
    c->stream_.reset(stream_->dup());
    if (!c->stream_)
        throw RuntimeError(format_message("%s: Cannot not open file %s, %s", label_.c_str(), path_.c_str(),
                                          std::strerror(errno)));
    return c;
}

void VcfHandle::setRange(int64_t start, int64_t end)
{
    rangeStart_ = start;
    rangeEnd_ = end;
    if (stream_->seek(start, SEEK_SET) < 0)
        throw RuntimeError(format_message("%s: %s", label_.c_str(), stream_->errorText()));
}

bool VcfHandle::atEnd()
{
    if (rangeEnd_ <= 0) return false;
    // Asked only between lines, so a line that begins before rangeEnd_ is still read whole. A
    // range should therefore end on a line boundary.
    return stream_->seek(0, SEEK_CUR) >= rangeEnd_;
}

// ---- VcfHandle::FetchState ----

void VcfHandle::FetchState::corrupted() const
{
    throw RuntimeError(format_message("%s: %s is corrupted", handle_->label_.c_str(), handle_->path_.c_str()));
}

bool VcfHandle::FetchState::parseLine(const char* text, int32_t len, VcfLineRecord& rec)
{
    // The line is copied first, but used_ moves on only for a record that is kept, so the next
    // line overwrites a dropped one.
    char* copy = block_.get() + used_;
    std::memcpy(copy, text, static_cast<size_t>(len));
    const std::string_view line(copy, static_cast<size_t>(len - 1));
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) corrupted();
    const int32_t contig = handle_->map_->find(line.substr(0, tab));
    if (contig < 0) return false;
    // The position is digits at the start of the second field; one that
    // does not fit 32 bits is a broken line, never a wrapped position.
    int64_t pos = 0;
    for (size_t i = tab + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        pos = pos * 10 + (line[i] - '0');
        // Checking after each digit also keeps the 64-bit pos from overflowing, however many
        // digits the field has.
        if (pos > INT32_MAX) corrupted();
    }
    const int32_t span = vcfSortLineSpan(line);
    if (span < 0) corrupted();
    rec.contig = contig;
    rec.pos = static_cast<int32_t>(pos);
    rec.len = len - 1;
    rec.span = span;
    rec.text = copy;
    used_ += len;
    return true;
}

bool VcfHandle::FetchState::fill()
{
    if (!handle_) return false;
    const int32_t maxLen = vcfMaxLen();
    if (!block_) block_.reset(new char[static_cast<size_t>(maxLen)]);
    used_ = 0;
    next_ = 0;
    cur_ = nullptr;
    records_.clear();
    VcfLineRecord rec;
    // The line that did not fit the last batch is still in readBuf_, so it has to be parsed before
    // the loop reads over it.
    if (pending_) {
        if (parseLine(readBuf_.get(), pendingLen_, rec)) records_.push_back(rec);
        pending_ = false;
    }
    if (!readBuf_) readBuf_.reset(new char[static_cast<size_t>(maxLen)]);
    IOHandle* in = handle_->stream_.get();
    char* buf = readBuf_.get();
    for (;;) {
        if (handle_->atEnd()) break;
        const int64_t n = in->read_until(buf, static_cast<size_t>(maxLen - 1), '\n');
        if (n <= 0) break;
        // A line must end in its newline within the limit: a longer one
        // would otherwise come back as two records, and one cut short by
        // the end of the file is a truncated run.
        if (buf[n - 1] != '\n' || n >= maxLen - 1) corrupted();
        if (buf[0] == '#') continue;
        buf[n] = '\0';
        const int32_t len = static_cast<int32_t>(n + 1);
        // The line waits in readBuf_ for the next call. With a 65536-byte block and 65000 bytes
        // used, a line of 600 is held back. Since a single line is shorter than the block, it fits
        // once used_ is 0 again.
        if (used_ + len > maxLen) {
            pending_ = true;
            pendingLen_ = len;
            break;
        }
        if (parseLine(buf, len, rec)) records_.push_back(rec);
    }
    // A failed read also leaves the loop through n <= 0, so without this check it would pass for
    // the end of the range.
    if (in->error()) throw RuntimeError(format_message("%s: %s", handle_->label_.c_str(), in->errorText()));
    if (records_.empty()) return false;
    // Set only once the batch is complete, because push_back may move the records and leave an
    // earlier pointer dangling.
    cur_ = &records_[0];
    next_ = 1;
    return true;
}

bool VcfHandle::FetchState::next()
{
    if (!handle_) return false;
    if (next_ < records_.size()) {
        cur_ = &records_[next_++];
        return true;
    }
    return fill();
}

bool VcfHandle::FetchState::advance()
{
    if (next()) return true;
    release();
    return false;
}

// Frees both buffers while the cursor object lives on. With handle_ null, later calls to next and
// fill return false, and current gives null.
void VcfHandle::FetchState::release()
{
    readBuf_.reset();
    block_.reset();
    records_.clear();
    records_.shrink_to_fit();
    pending_ = false;
    cur_ = nullptr;
    handle_ = nullptr;
}
