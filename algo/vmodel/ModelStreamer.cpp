// The model applier over a byte stream: records are read into 1 MiB chunks
// that stay in place while any window can still read them, grouped per
// contig, predicted 10,000 bases at a time on the pool and written back in
// input order through a ring of slots.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "algo/vmodel/DNAModelApply.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/MemoryIOHandle.h"

namespace {

using Event = VCFCache::Event;

constexpr uint32_t kContext = DNAModelApply::kContext;
constexpr uint64_t kWindow = DNAModelApply::Streamer::kWindow;
// A chunk holds 1 MiB less its 24-byte head of text; reads leave one byte
// free for the NUL after the last line.
constexpr uint32_t kCapacity = DNAModelApply::Streamer::kChunkSize - 24;

bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

struct DNAModelApply::Streamer::Chunk {
    Chunk* next = nullptr;
    uint32_t used = 0;               // bytes of complete lines
    uint32_t fill = 0;               // bytes present
    uint32_t lowPos = UINT32_MAX;    // lowest record position
    uint32_t highEnd = 0;            // highest record end
    uint32_t records = 0;            // records cut from it, in their contig's queue
    char* text = nullptr;            // kCapacity bytes from malloc

    void reset()
    {
        next = nullptr;
        used = fill = records = highEnd = 0;
        lowPos = UINT32_MAX;
    }
};

struct DNAModelApply::Streamer::Contig {
    enum Flags : uint32_t { kStartPending = 1, kComplete = 2, kQueued = 4 };
    std::string name;
    uint32_t length = 0; // from the header's contig line; 0: not known
    uint64_t nextStart = 0;
    uint32_t flags = kStartPending;
    uint32_t lastPos = 0;
    // Chunks in input order; the front records of the queue are the first
    // chunk's. Appending to a deque keeps the addresses of its elements.
    std::deque<Chunk*> chunks;
    std::deque<Event> records;
};

struct DNAModelApply::Streamer::Slot {
    enum State : uint32_t { kFree = 0, kSubmitted = 1, kPredicted = 2, kMarker = 3 };
    std::atomic<uint32_t> state{kFree};
    size_t contig = 0;
    uint32_t start = 0, end = 0; // a marker: 0/0 start, all ones end
    std::vector<const Event*> events;
    std::vector<PredictionSlot> preds;
    // The window's rewritten lines, formatted by its task so that the
    // reading thread only appends and indexes them.
    MallocIOHandle text;
    std::vector<Predictor::Line> lines;
    std::future<void> task;
};

// The state of one run: every chunk it allocated and every task it
// submitted are its own, so that leaving early by an error waits for the
// tasks before their records go.
class DNAModelApply::Streamer::Run {
public:
    Run(Streamer& s, thread_coop* pool, int slots) : s_(s), pool_(pool), ring_(size_t(slots))
    {
        const size_t workers = pool && pool->num_threads() > 0 ? pool->num_threads() : 1;
        for (size_t i = 0; i < workers; ++i)
            predictors_.push_back(std::make_unique<Predictor>(s.prefix_, s.header_, s.model_));
        // Without a reference, the contig lines place the telomere rows at length + 1.
        for (const auto& [assembly, list] : s.header_.getContigs())
            for (const ::Contig& c : list)
                if (c.length != uint32_t(-1)) lengths_.emplace(c.name, c.length);
    }

    ~Run()
    {
        for (Slot& slot : ring_)
            if (slot.task.valid()) slot.task.wait();
        for (Chunk* c : all_) {
            std::free(c->text);
            delete c;
        }
    }

    void go();

private:
    Chunk* take();
    void recycle(Chunk* c);
    // Cuts the complete lines of cur_ from its used mark; may move to a
    // fresh chunk at a change of contig.
    void cutLines();
    void openContig(const char* name, size_t len, const Event& first);
    void schedule();
    Slot& acquire();
    void submit(Slot& slot);
    void drain(bool final);
    void process(Slot& slot);
    void release(Contig& k, uint32_t slotEnd);

    Streamer& s_;
    thread_coop* pool_;
    std::vector<std::unique_ptr<Predictor>> predictors_;
    std::vector<Slot> ring_;
    size_t head_ = 0; // next slot to fill, oldest of the ring
    std::deque<Contig> contigs_;
    size_t firstOpen_ = 0; // first contig with work left to queue
    std::set<std::string, std::less<>> seen_;
    std::map<std::string, uint32_t, std::less<>> lengths_;
    std::vector<Chunk*> all_;
    Chunk* free_ = nullptr;
    Chunk* cur_ = nullptr;
};

DNAModelApply::Streamer::Chunk* DNAModelApply::Streamer::Run::take()
{
    Chunk* c = free_;
    if (c) {
        free_ = c->next;
    } else {
        all_.push_back(nullptr);
        c = new Chunk;
        all_.back() = c;
        c->text = static_cast<char*>(std::malloc(kCapacity));
        if (!c->text) throw RuntimeError(s_.prefix_ + ": Out of memory reading vcf input");
    }
    c->reset();
    return c;
}

void DNAModelApply::Streamer::Run::recycle(Chunk* c)
{
    c->next = free_;
    free_ = c;
}

void DNAModelApply::Streamer::Run::openContig(const char* name, size_t len, const Event& first)
{
    const std::string_view n(name, len);
    if (seen_.count(n))
        throw RuntimeError(s_.prefix_ + ": Unsorted vcf input at " + std::string(n) + ":" +
                           std::to_string(uint64_t(first.pos) + 1));
    seen_.emplace(n);
    contigs_.emplace_back();
    contigs_.back().name.assign(n);
    const auto length = lengths_.find(n);
    if (length != lengths_.end()) contigs_.back().length = length->second;
}

void DNAModelApply::Streamer::Run::cutLines()
{
    for (;;) {
        char* text = cur_->text;
        char* p = text + cur_->used;
        char* stop = text + cur_->fill;
        if (p >= stop) return;
        char* nl = static_cast<char*>(std::memchr(p, '\n', size_t(stop - p)));
        if (!nl) return;
        if (*p == '#') {
            cur_->used = uint32_t(nl + 1 - text);
            continue;
        }
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', size_t(nl - p)));
        const size_t nameLen = size_t((tab ? tab : nl) - p);
        Contig* k = contigs_.empty() ? nullptr : &contigs_.back();
        if (k && (k->name.size() != nameLen || std::memcmp(k->name.data(), p, nameLen) != 0) && cur_->used > 0) {
            // The bytes before this line stay with the old contig; the rest
            // goes on in a fresh chunk, so no chunk mixes contigs.
            Chunk* old = cur_;
            Chunk* fresh = take();
            fresh->fill = old->fill - old->used;
            std::memcpy(fresh->text, old->text + old->used, fresh->fill);
            old->fill = old->used;
            if (old->records > 0)
                k->chunks.push_back(old);
            else
                recycle(old);
            cur_ = fresh;
            continue;
        }
        *nl = 0;
        Event ev;
        if (ev.parse(p) < 0 || ev.pos == UINT32_MAX || !ev.has(Event::kInfo))
            throw RuntimeError(s_.prefix_ + ": Corrupted vcf input");
        // Windows read before this one hold no genotyped record: their
        // predictions never read the ploidy set here.
        if (s_.model_.ploidy == 0 && !withoutGenotype(ev))
            s_.model_.ploidy = recordPloidy(ev, s_.header_, s_.model_, s_.prefix_);
        if (!k || k->name.size() != nameLen || std::memcmp(k->name.data(), p, nameLen) != 0) {
            if (k) k->flags |= Contig::kComplete;
            openContig(p, nameLen, ev);
            k = &contigs_.back();
        } else if (ev.pos < k->lastPos) {
            throw RuntimeError(s_.prefix_ + ": Unsorted vcf input at " + k->name + ":" + std::to_string(uint64_t(ev.pos) + 1));
        }
        k->lastPos = ev.pos;
        cur_->lowPos = std::min(cur_->lowPos, ev.pos);
        cur_->highEnd = std::max(cur_->highEnd, ev.end);
        ++cur_->records;
        k->records.push_back(ev);
        cur_->used = uint32_t(nl + 1 - text);
    }
}

void DNAModelApply::Streamer::Run::go()
{
    cur_ = take();
    for (;;) {
        if (cur_->fill >= kCapacity - 1) throw RuntimeError(s_.prefix_ + ": Very long line in vcf input");
        const int64_t got = s_.in_->read(cur_->text + cur_->fill, kCapacity - 1 - cur_->fill);
        if (got < 0) throw RuntimeError(s_.prefix_ + ": Error reading vcf: " + s_.in_->errorText());
        if (got == 0 && cur_->fill > cur_->used && s_.endsWhole_) {
            // The last line lacks only its newline; the byte kept free takes it.
            cur_->text[cur_->fill++] = '\n';
            cutLines();
        }
        if (got == 0) {
            if (cur_->fill > cur_->used) throw RuntimeError(s_.prefix_ + ": Truncated vcf input");
            if (!contigs_.empty()) contigs_.back().flags |= Contig::kComplete;
            if (cur_->records > 0) {
                contigs_.back().chunks.push_back(cur_);
                cur_ = nullptr;
            }
            schedule();
            break;
        }
        cur_->fill += uint32_t(got);
        cutLines();
        const uint32_t rest = cur_->fill - cur_->used;
        if (cur_->records > 0) {
            Chunk* fresh = take();
            std::memcpy(fresh->text, cur_->text + cur_->used, rest);
            fresh->fill = rest;
            cur_->fill = cur_->used;
            contigs_.back().chunks.push_back(cur_);
            cur_ = fresh;
        } else {
            std::memmove(cur_->text, cur_->text + cur_->used, rest);
            cur_->fill = rest;
            cur_->used = 0;
        }
        schedule();
    }
    drain(true);
}

void DNAModelApply::Streamer::Run::schedule()
{
    while (firstOpen_ < contigs_.size()) {
        const size_t ki = firstOpen_;
        if (contigs_[ki].flags & Contig::kStartPending) {
            Slot& m = acquire();
            Contig& k = contigs_[ki];
            k.flags &= ~Contig::kStartPending;
            m.contig = ki;
            m.start = m.end = 0;
            m.state = Slot::kMarker;
        }
        for (;;) {
            Contig& k = contigs_[ki];
            const bool complete = k.flags & Contig::kComplete;
            if (k.records.empty()) break;
            const uint64_t N = k.nextStart;
            // Windows before the first record at or after N hold no record:
            // go straight to that record's window.
            auto first = std::lower_bound(k.records.begin(), k.records.end(), N,
                                          [](const Event& e, uint64_t at) { return e.pos < at; });
            if (first == k.records.end()) break;
            const uint64_t w = std::max<uint64_t>(N, first->pos / kWindow * kWindow);
            k.nextStart = w;
            if (!complete && k.records.back().pos < w + kWindow + kContext) break; // more input needed
            k.nextStart = w + kWindow;
            const uint64_t lo = w > kContext ? w - kContext : 0;
            Slot& slot = acquire();
            Contig& kk = contigs_[ki]; // acquire may drain, never add contigs
            slot.contig = ki;
            slot.start = uint32_t(w);
            slot.end = uint32_t(std::min<uint64_t>(w + kWindow, UINT32_MAX - 1));
            slot.events.clear();
            // Draining in acquire released nothing this window needs: chunks
            // go only below the context of windows already written.
            auto it = std::lower_bound(kk.records.begin(), kk.records.end(), lo,
                                  [](const Event& e, uint64_t at) { return e.pos < at; });
            for (; it != kk.records.end() && it->pos < w + kWindow + kContext; ++it) slot.events.push_back(&*it);
            submit(slot);
        }
        Contig& k = contigs_[ki];
        if (!(k.flags & Contig::kComplete)) break;
        Slot& m = acquire();
        m.contig = ki;
        m.start = 0;
        m.end = UINT32_MAX;
        m.state = Slot::kMarker;
        contigs_[ki].flags = (contigs_[ki].flags | Contig::kQueued) & ~Contig::kComplete;
        ++firstOpen_;
    }
}

DNAModelApply::Streamer::Slot& DNAModelApply::Streamer::Run::acquire()
{
    drain(false);
    Slot& s = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    return s;
}

void DNAModelApply::Streamer::Run::submit(Slot& slot)
{
    slot.state = Slot::kSubmitted;
    Slot* sp = &slot;
    const char* name = contigs_[slot.contig].name.c_str();
    const uint32_t length = contigs_[slot.contig].length;
    auto work = [this, sp, name, length] {
        const int w = thread_coop::worker_index();
        Predictor& p = *predictors_[w >= 0 && size_t(w) < predictors_.size() ? size_t(w) : 0];
        p.predict(name, length, sp->start, sp->end, sp->events, sp->preds);
        thread_local VCFRecord scratch;
        if (sp->text.seek(0, SEEK_SET) != 0) throw RuntimeError(s_.prefix_ + ": Out of memory formatting records");
        p.renderRecords(&sp->text, sp->lines, sp->events, sp->preds, scratch);
        sp->state = Slot::kPredicted;
    };
    if (pool_ && pool_->num_threads() > 0) {
        slot.task = pool_->async(work);
    } else {
        // No workers: predict here, errors surface when the slot is drained.
        std::promise<void> done;
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
        slot.task = done.get_future();
    }
}

void DNAModelApply::Streamer::Run::drain(bool final)
{
    // Oldest first, so output stays in input order. Only the slot about to
    // be reused (the head) is waited for; later windows still being
    // predicted are left running, or the pool would see one window at a time.
    for (size_t i = 0; i < ring_.size(); ++i) {
        Slot& slot = ring_[(head_ + i) % ring_.size()];
        const uint32_t state = slot.state.load();
        if (state == Slot::kFree) continue;
        if (!final && i != 0 && state == Slot::kSubmitted) break;
        process(slot);
    }
}

void DNAModelApply::Streamer::Run::process(Slot& slot)
{
    Contig& k = contigs_[slot.contig];
    uint32_t end = slot.end;
    if (slot.state.load() == Slot::kMarker) {
        if (slot.end == 0) s_.writer_->continueContig(k.name);
    } else {
        std::future<void> task = std::move(slot.task);
        task.get(); // a plain wait: this thread is no worker of the pool
        IOHandle* out = s_.writer_->output();
        const char* bytes = slot.text.storage().data();
        for (const Predictor::Line& l : slot.lines) {
            if (out->write(bytes, l.bytes) != int64_t(l.bytes))
                throw RuntimeError(s_.prefix_ + ": Failed to write output file " + s_.writer_->outputPath() + ", " +
                                   out->errorText());
            s_.writer_->indexRecord(l.start, l.end);
            bytes += l.bytes;
        }
        slot.events.clear();
        slot.preds.clear();
    }
    slot.state = Slot::kFree;
    release(k, end);
}

void DNAModelApply::Streamer::Run::release(Contig& k, uint32_t slotEnd)
{
    const uint32_t bound = std::max(slotEnd, kContext) - kContext;
    while (!k.chunks.empty() && k.chunks.front()->highEnd <= bound) {
        Chunk* c = k.chunks.front();
        k.chunks.pop_front();
        // Counted, not compared by position: a record at the same position
        // in the next chunk must stay.
        for (uint32_t i = 0; i < c->records; ++i) k.records.pop_front();
        recycle(c);
    }
}

// ---- the stream ----

DNAModelApply::Streamer::Streamer(const std::string& input, const std::string& output, const std::string& modelPath,
                                  const std::string& prefix, const std::string& commandLine,
                                  thread_coop* compressPool)
    : prefix_(prefix)
{
    std::string base = input;
    const bool file = !base.empty() && base[0] != '&';
    IOHandle* h = nullptr;
    if (!file) {
        // A stream cannot be looked at twice: its name says what it is.
        const bool gz = endsWith(base, ".gz");
        int fd = 0;
        if (!base.empty() &&
            !parseIntStrict((gz ? base.substr(1, base.size() - 4) : base.substr(1)).c_str(), 0, INT32_MAX, fd))
            throw RuntimeError(prefix + ": Failed to open vcf file " + input + ": " + std::strerror(EBADF));
        h = new POSIXIOHandle(fd, false);
        if (gz) h = new BGZFHandle(h, -1);
    } else {
        errno = 0;
        h = openIOHandleByContent(base.c_str());
        if (!h) throw RuntimeError(prefix + ": Failed to open vcf file " + input + ": " + std::strerror(errno));
        if (auto* bgzf = dynamic_cast<BGZFHandle*>(h)) endsWhole_ = checkBgzfEnd(base, *bgzf);
    }
    in_.reset(h);
    if (!header_.read(in_.get())) {
        if (header_.sitesOnly()) throw InvalidArgument(noSampleMessage(prefix, input, "a sample's genotype (GT)"));
        const std::string advice = file ? unreadableVcfAdvice(base) : std::string();
        if (!advice.empty()) throw RuntimeError(prefix + ": Failed to load vcf header of " + input + ": " + advice);
        throw RuntimeError(prefix + ": Failed to load vcf header: " + (in_->error() ? in_->errorText() : "incomplete"));
    }
    model_.load(modelPath, header_, prefix);
    addModelHeader(header_, model_, prefix, commandLine);
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.coarse = model_.isGVCF;
    writer_ = std::make_unique<VCFWriter>(prefix, param);
    writer_->open(output);
    if (compressPool) (void)writer_->setThreadPool(compressPool);
    writer_->writeHeader(header_);
}

DNAModelApply::Streamer::~Streamer() = default;

void DNAModelApply::Streamer::run(thread_coop* pool, int slots)
{
    if (ran_) throw RuntimeError(prefix_ + ": the model stream runs once");
    ran_ = true;
    Run r(*this, pool, std::max(slots, 1));
    r.go();
}

void DNAModelApply::Streamer::finishData()
{
    writer_->finishData();
    const int rc = in_->close();
    (void)rc; // the input was read to its end; nothing of it is lost
}

void DNAModelApply::Streamer::publish() { writer_->publish(); }

void DNAModelApply::Streamer::close()
{
    writer_->close();
    const int rc = in_->close();
    (void)rc; // the input was read to its end; nothing of it is lost
}
