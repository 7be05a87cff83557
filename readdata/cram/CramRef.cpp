/*
 * Hands out pointers to reference bases and keeps the bases in memory while they are used. Range
 * requests go through get(), which caches stretches of contigs in entries_ and pins them until
 * put() receives the same pointer. Whole-contig requests go through getWhole() to the root cache,
 * where a background load fills the contig piece by piece and wakes the waiting threads. cache_mu_
 * guards a cache's entries, reader_mu_ the file reader, and the registry's mutex the table of
 * caches and the links between parents and clones.
 */
#include "readdata/cram/CramRef.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/CramFile.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Whole contigs arrive in pieces of this many bases, waking readers each time.
constexpr int64_t kPiece = 8388608;

struct Registry {
    // Declared before caches and so destroyed after them: ~CramRef locks this mutex even while the
    // registry is being torn down.
    std::mutex mu;
    std::map<const FAHandle*, std::unique_ptr<CramRef>> caches;
};

struct Totals {
    std::mutex mu;
    std::map<std::string, std::array<int64_t, 5>> byName;
    ~Totals()
    {
        if (!CramRef::Settings::fromEnvironment().dumpstat) return;
        for (const auto& [name, t] : byName)
            std::fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
                         static_cast<long>(t[0]), static_cast<long>(t[1]), static_cast<long>(t[2]),
                         static_cast<long>(t[3]), static_cast<long>(t[4]), name.c_str());
    }
};

Totals& totals()
{
    static Totals t;
    return t;
}

Registry& registry()
{
    totals(); // made first so that it is destroyed after the caches
    static Registry r;
    return r;
}

// A variable that is set but does not start with a number counts as 0, not as the default.
int64_t envNumber(const char* name, int64_t dflt)
{
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : dflt;
}

} // namespace

const CramRef::Settings& CramRef::Settings::fromEnvironment()
{
    // The environment is read once per process; later changes to it have no effect.
    static const Settings s = [] {
        Settings r;
        r.cache_size = static_cast<int>(envNumber("cram_ref_cache_size", 16));
        r.len_min = envNumber("cram_ref_cache_len_min", 16384);
        r.total_max = envNumber("cram_ref_cache_total_len_max", 0);
        r.preload = envNumber("cram_ref_preload", 0) != 0;
        r.dumpstat = envNumber("cram_dumpstat", 0) != 0;
        return r;
    }();
    return s;
}

CramRef::CramRef(FAHandle* reference, std::unique_ptr<FAHandle> owned, CramRef* parent)
    : name_(reference ? reference->path() : std::string()), reference_(reference), owned_(std::move(owned)),
      parent_(parent), settings_(Settings::fromEnvironment())
{
}

// Caches are keyed by the handle's address, so release() has to be called before a handle goes
// away, or a new one at the same address would get the old cache. The registry keeps ownership of
// the result.
CramRef* CramRef::forReference(FAHandle* reference)
{
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto& slot = r.caches[reference];
    if (!slot) slot.reset(new CramRef(reference, nullptr, nullptr));
    return slot.get();
}

void CramRef::release(const FAHandle* reference)
{
    Registry& r = registry();
    std::unique_ptr<CramRef> gone;
    {
        std::lock_guard lock(r.mu);
        auto it = r.caches.find(reference);
        if (it == r.caches.end()) return;
        gone = std::move(it->second);
        r.caches.erase(it);
    }
    // Destroyed outside the registry lock: the destructor takes it for the
    // clone sets.
}

// A clone reads through its own copy of the handle and has its own range entries, but whole
// contigs come from the root. The parent deletes clones that are still alive when it goes; one
// deleted earlier removes itself from the set.
CramRef* CramRef::clone()
{
    auto* c = new CramRef(nullptr, reference_ ? reference_->clone() : nullptr, this);
    c->reference_ = c->owned_.get();
    c->name_ = name_;
    c->settings_ = settings_;
    std::lock_guard lock(registry().mu);
    clones_.insert(c);
    return c;
}

CramRef::~CramRef()
{
    {
        Totals& t = totals();
        std::lock_guard lock(t.mu);
        auto& row = t.byName[name_];
        row[0] += gets, row[1] += get_len, row[2] += reads, row[3] += read_len, row[4] += purges;
    }
    std::set<CramRef*> mine;
    {
        std::lock_guard lock(registry().mu);
        if (parent_) parent_->clones_.erase(this);
        mine.swap(clones_);
        // Cut loose so that the clones' destructors do not reach back into this object. They are
        // deleted after the lock is released, because each destructor takes it again.
        for (CramRef* c : mine) c->parent_ = nullptr;
    }
    for (CramRef* c : mine) delete c;

    if (loader_) {
        // Loads still running write into the whole entries: let them end.
        loader_->join();
        for (CacheEntry* e : in_flight_) {
            try {
                e->load.get();
            } catch (...) {
            }
        }
        loader_.reset();
    }
    for (auto& [key, e] : entries_) {
        if (e->pins) std::fprintf(stderr, "ref %d:%d-%d refcnt %d\n", e->id, static_cast<int>(e->start),
                                  static_cast<int>(e->end), e->pins);
        delete e;
    }
    // Comes after the loader has finished, since loads read through this handle.
    owned_.reset();
}

size_t CramRef::rangeEntries()
{
    std::lock_guard lock(cache_mu_);
    return entries_.size();
}

// Subtracts the allocated length that get() added, not the bases actually read. Pins are not
// checked here; callers do that.
void CramRef::freeRange(std::map<std::tuple<int, int64_t, int64_t>, CacheEntry*>::iterator it)
{
    cached_total_ -= it->second->length;
    delete it->second;
    entries_.erase(it);
}

// Goes through the entries in key order, by contig and start, not by age. Pinned ranges stay
// because callers hold pointers into them. It stops on total length alone, so with the default
// limit of 0 all unpinned ranges go.
void CramRef::purge()
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->pins) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        freeRange(it);
        ++purges;
        it = next;
        if (cached_total_ <= settings_.total_max) break;
    }
}

const char* CramRef::get(const char* name, int64_t start, int64_t end, bool whole, int64_t* served)
{
    if (!reference_) throw RuntimeError(format_message("CramRef: Missing reference\n"));
    if (whole || whole_mode_ || settings_.preload) return getWhole(name, start, end, served);
    const FaiIndex::Entry* fe = reference_->index().find(name);
    if (!fe) throw RuntimeError(format_message("CramRef: Unknow reference %s\n", name));
    const int id = fe->ordinal;
    const int64_t clen = fe->length;

    std::lock_guard lock(cache_mu_);
    ++gets;
    get_len += end - start;
    if (start < 0 || start >= clen) return nullptr;
    // Bases past the contig end do not exist: a request is met at the end.
    const int64_t want = std::min(end, clen);

    CacheEntry* hit = nullptr;
    CacheEntry* partial = nullptr;
    // Entries are sorted by start within a contig, so the scan can end at the first one that
    // starts after the request.
    for (auto it = entries_.lower_bound({id, INT64_MIN, INT64_MIN});
         it != entries_.end() && std::get<0>(it->first) == id && it->second->start <= start; ++it) {
        CacheEntry* e = it->second;
        if (e->end >= want) {
            hit = e;
            break;
        }
        if (e->end > start && (!partial || e->end > partial->end)) partial = e;
    }

    if (!hit) {
        // The pin keeps purge() from freeing the range whose bases are copied below.
        if (partial) ++partial->pins;
        if (entries_.size() > size_t(settings_.cache_size) || cached_total_ > settings_.total_max) purge();
        // Short requests are widened to len_min and cut at the contig end. With 100 to 600 cached,
        // a request for 500 to 900 on a long contig makes a range of 16384 bases: 100 are copied
        // from the old one and 600 to 16884 is read.
        int64_t len = std::max(want - start, settings_.len_min);
        len = std::max<int64_t>(0, std::min(len, clen - start));
        auto e = std::make_unique<CacheEntry>();
        e->bases.reset(new char[size_t(len)]);
        int64_t have = 0;
        if (partial) {
            have = partial->end - start;
            std::memcpy(e->bases.get(), partial->bases.get() + (start - partial->start), size_t(have));
            --partial->pins;
        }
        int n;
        {
            std::lock_guard rl(reader_mu_);
            n = reference_->read(name, static_cast<uint32_t>(start + have), static_cast<uint32_t>(start + len),
                                 e->bases.get() + have);
        }
        if (n <= 0) return nullptr;
        ++reads;
        read_len += n;
        e->id = id;
        e->start = start;
        e->end = start + have + n;
        e->length = len;
        e->whole = start == 0 && e->end == clen;
        cached_total_ += len;
        hit = e.get();
        CacheEntry*& slot = entries_[{id, start, e->end}];
        delete slot; // cannot be set: such an entry would have been a hit
        slot = e.release();
        if (hit->end < want) return nullptr; // the reader came up short
    }
    ++hit->pins;
    const char* r = hit->bases.get() + (start - hit->start);
    // Two gets with the same start in one entry return the same pointer, so uses are counted per
    // pointer as well as in the entry's pins.
    auto& out = handed_out_[r];
    out.first = hit;
    ++out.second;
    if (served) *served = want;
    return r;
}

void CramRef::put(const char* bases)
{
    if (!bases) return;
    std::lock_guard lock(cache_mu_);
    auto it = handed_out_.find(bases);
    // Pointers from getWhole() are never entered in this table, so putting them back does nothing.
    if (it == handed_out_.end()) return;
    CacheEntry* e = it->second.first;
    if (--it->second.second == 0) handed_out_.erase(it);
    if (--e->pins == 0 && e->whole) freeRange(entries_.find({e->id, e->start, e->end}));
    if (entries_.size() > size_t(settings_.cache_size)) purge();
}

// ---- whole-contig mode ------------------------------------------------------------

void CramRef::setup_read_async(std::vector<Contig>* contigs)
{
    std::vector<Contig> local;
    std::map<std::string, int> byName;
    std::vector<Contig>& list = contigs ? *contigs : local;
    reference_->getContigs(list, byName);
    // Slots are indexed by contig ordinal and stay null until a load is started for them.
    whole_.resize(reference_->index().names.size());
    if (!loader_) {
        loader_ = std::make_unique<thread_coop>();
        loader_->add_thread([] {});
    }
    whole_mode_ = true;
}

void CramRef::collectLoads()
{
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        CacheEntry* e = *it;
        // The state is tested first because get() on a load in progress would deadlock: the load
        // needs cache_mu_ to go on, and getWhole() holds it during this call.
        if (e->end >= e->length || e->failed) {
            e->load.get(); // load() reports failures through the entry
            it = in_flight_.erase(it);
        } else {
            ++it;
        }
    }
}

CramRef::CacheEntry* CramRef::startLoad(int id, const char* name, int64_t length)
{
    auto e = std::make_unique<CacheEntry>();
    e->name = name;
    e->whole = true;
    e->id = id;
    e->length = length;
    e->bases.reset(new char[size_t(std::max<int64_t>(length, 1))]);
    CacheEntry* p = e.get();
    whole_[size_t(id)] = std::move(e);
    // Runs before p joins in_flight_, as p has no load to collect yet.
    collectLoads();
    in_flight_.insert(p);
    p->load = loader_->async([this, p] { load(p); });
    return p;
}

// Bases are written first and e->end is moved afterwards under cache_mu_, so waiters see finished
// pieces only. A contig of 20000000 bases becomes ready at 8388608, 16777216 and 20000000. After a
// failure the pieces already loaded can still be served.
void CramRef::load(CacheEntry* e)
{
    for (int64_t pos = 0; pos < e->length;) {
        const int64_t stop = std::min(pos + kPiece, e->length);
        int n = -1;
        std::string error;
        try {
            std::lock_guard rl(reader_mu_);
            n = reference_->read(e->name.c_str(), static_cast<uint32_t>(pos), static_cast<uint32_t>(stop),
                                 e->bases.get() + pos);
        } catch (const std::exception& ex) {
            // Waiters on other threads rethrow it: the load itself has no caller.
            error = ex.what();
        }
        // reader_mu_ was released with the try block. get() takes cache_mu_ first and reader_mu_
        // second, so holding both here in the opposite order could deadlock.
        std::lock_guard lock(cache_mu_);
        if (n != stop - pos) {
            e->error = !error.empty() ? error
                                      : format_message("Failed to fetch reference %s:%d-%d\n", e->name.c_str(), 1,
                                                       static_cast<int>(e->length));
            e->failed = true;
            loaded_.notify_all();
            return;
        }
        ++reads;
        read_len += n;
        e->end = pos = stop;
        loaded_.notify_all();
    }
}

void CramRef::preloadAll()
{
    // If setup_read_async has already sized the table, nothing is preloaded and contigs load on
    // request instead.
    if (!whole_.empty()) return;
    std::fprintf(stderr, "CramRef preloads all references\n");
    std::vector<Contig> contigs;
    setup_read_async(&contigs);
    const FaiIndex& index = reference_->index();
    for (size_t i = 0; i < index.names.size(); ++i) {
        const FaiIndex::Entry* fe = index.find(index.names[i].c_str());
        startLoad(static_cast<int>(i), index.names[i].c_str(), fe ? fe->length : 0);
    }
}

const char* CramRef::getWhole(const char* name, int64_t start, int64_t end, int64_t* served)
{
    // Clones climb to the root so that a contig is loaded once for all of them.
    CramRef* root = this;
    {
        std::lock_guard lock(registry().mu);
        while (root->parent_) root = root->parent_;
    }
    if (!root->reference_) throw RuntimeError(format_message("CramRef: Missing reference\n"));
    const FaiIndex::Entry* fe = root->reference_->index().find(name);
    if (!fe) throw RuntimeError(format_message("CramRef: Unknow reference %s\n", name));

    std::unique_lock lock(root->cache_mu_);
    ++root->gets;
    root->get_len += end - start;
    if (root->settings_.preload)
        root->preloadAll();
    else if (!root->whole_mode_)
        root->setup_read_async(nullptr);
    CacheEntry* e = root->whole_[size_t(fe->ordinal)].get();
    if (!e) e = root->startLoad(fe->ordinal, name, fe->length);
    if (start < 0 || start >= e->length) return nullptr;
    // Waiting ends at the contig end, or when its load has failed.
    const int64_t want = std::min(end, e->length);
    root->loaded_.wait(lock, [&] { return e->end >= want || e->failed; });
    if (e->end < want) throw RuntimeError(e->error);
    // Reports everything loaded so far, which may reach well past the requested end.
    if (served) *served = e->end;
    return e->bases.get() + start;
}

// ---- module callbacks ------------------------------------------------------------

const char* get_ref(CramRef* cache, const char* name, int64_t start, int64_t end, bool whole, int64_t* served)
{
    // A 1-based inclusive range becomes 0-based with an exclusive end: 101 to 200 turns into 100
    // to 200, still 100 bases.
    return cache->get(name, start - 1, end, whole, served);
}

void free_ref(CramRef* cache, const char* bases) { cache->put(bases); }

const char* cram_ref_range_fetch(cram_file* fd, CramRef* owner, int id, int64_t start, int64_t end, bool whole,
                                 int64_t* served)
{
    if (id < 0 || size_t(id) >= fd->refs.refs.size() || fd->refs.refs[size_t(id)].name.empty()) return nullptr;
    CramRef* cache = owner ? owner : fd->refs.cache;
    if (!cache) return nullptr;
    const cram_ref_entry& r = fd->refs.refs[size_t(id)];
    if (!whole) return get_ref(cache, r.name.c_str(), start, end, false, served);

    const int64_t want = r.length > 0 ? std::min(end, r.length) : end;
    // The file remembers the last whole contig and how much of it had arrived. If 8388608 bases
    // were ready then, a request up to 9000000 goes back to the cache, which waits for the next
    // piece.
    if (fd->ref_bases && fd->ref_id == id && fd->ref_len >= want) {
        if (served) *served = fd->ref_len;
        return start - 1 < fd->ref_len ? fd->ref_bases + (start - 1) : nullptr;
    }
    fd->ref_id = id;
    int64_t len = 0;
    // Fetched from base 1 so that the remembered pointer is the contig's start and later requests
    // can be served by offset.
    const char* bases = get_ref(cache, r.name.c_str(), 1, end, true, &len);
    fd->ref_bases = bases;
    fd->ref_len = bases ? len : 0;
    if (!bases || start - 1 >= len) return nullptr;
    if (served) *served = len;
    return bases + (start - 1);
}

// owner must be the one given to the fetch: pointers are tracked per cache, and another cache
// would ignore this one and leave its range pinned.
void cram_ref_range_release(cram_file* fd, CramRef* owner, const char* bases)
{
    CramRef* cache = owner ? owner : fd->refs.cache;
    if (cache) free_ref(cache, bases);
}
