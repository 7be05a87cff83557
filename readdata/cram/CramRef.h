#pragma once

// Reference bases for CRAM coding, from many threads: one CramRef per open
// reference (found through a process-wide registry), serving ranges from a
// cache of pinned entries or, in whole-contig mode, whole contigs loaded in
// pieces on a private thread. Bases stay in memory only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/ref/Contig.h"

class FAHandle;
class thread_coop;
struct cram_file;

class CramRef {
public:
    // Limits read once from the environment (cram_ref_cache_size,
    // cram_ref_cache_len_min, cram_ref_cache_total_len_max, cram_ref_preload,
    // cram_dumpstat).
    struct Settings {
        int cache_size = 16;        // purge when there are more range entries
        int64_t len_min = 16384;    // fewest bases fetched for a new entry
        int64_t total_max = 0;      // purge while the cached total exceeds it
        bool preload = false;       // whole-contig mode, every contig at once
        bool dumpstat = false;      // statistics lines at exit
        static const Settings& fromEnvironment();
    };

    struct CacheEntry {
        std::string name; // whole-contig entries
        bool whole = false;
        int id = 0;
        int pins = 0;
        int64_t start = 0;
        int64_t end = 0; // whole-contig entries: end of the bases loaded so far
        int64_t length = 0;
        bool failed = false; // whole-contig load failed; waiters give up
        std::string error;   // why it failed, thrown to every waiter
        std::unique_ptr<char[]> bases;
        std::future<void> load;
    };

    // The registered cache of a reference, made on first use (not owning it).
    static CramRef* forReference(FAHandle* reference);
    // Destroys the registered cache of a reference, with its clones.
    static void release(const FAHandle* reference);
    // Called when a reference is closed: releases its cache, if any.
    static void releaseFor(const FAHandle* reference);

    ~CramRef();
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;

    // A cache over its own clone of the reference handle, destroyed with
    // this one unless deleted first.
    CramRef* clone();

    // Bases [start, end) (0-based) of a contig, from start. *served (when
    // given) gets the exclusive end of the valid bases: the request cut at
    // the contig end, or, for whole contigs, everything loaded so far.
    // Range results stay valid until put; whole-contig results as long as
    // this cache. Null when the bases cannot be read or start is past the
    // contig; throws RuntimeError without a reference or for an unknown
    // contig.
    const char* get(const char* name, int64_t start, int64_t end, bool whole, int64_t* served);
    void put(const char* bases);
    // Switches to whole-contig mode; lists the reference's contigs into
    // contigs when given.
    void setup_read_async(std::vector<Contig>* contigs);

    // For tests: limits other than the environment's.
    void setSettings(const Settings& s) { settings_ = s; }
    size_t rangeEntries();

    int64_t gets = 0, get_len = 0, reads = 0, read_len = 0, purges = 0;

private:
    CramRef(FAHandle* reference, std::unique_ptr<FAHandle> owned, CramRef* parent);

    const char* getWhole(const char* name, int64_t start, int64_t end, int64_t* served);
    void purge();
    void preloadAll();
    CacheEntry* startLoad(int id, const char* name, int64_t length);
    void load(CacheEntry* e);
    void collectLoads();
    void freeRange(std::map<std::tuple<int, int64_t, int64_t>, CacheEntry*>::iterator it);

    std::string name_;
    FAHandle* reference_;
    std::unique_ptr<FAHandle> owned_;
    CramRef* parent_;
    Settings settings_;

    std::mutex cache_mu_;
    std::mutex reader_mu_;
    int64_t cached_total_ = 0;
    std::set<CramRef*> clones_; // under the registry mutex
    std::map<std::tuple<int, int64_t, int64_t>, CacheEntry*> entries_;
    // Pointers handed out by get, with how many times each is out.
    std::map<const char*, std::pair<CacheEntry*, int>> handed_out_;

    std::atomic<bool> whole_mode_{false}; // read by get without the cache lock
    std::condition_variable loaded_;
    std::unique_ptr<thread_coop> loader_;
    std::vector<std::unique_ptr<CacheEntry>> whole_;
    std::set<CacheEntry*> in_flight_;
};

// The cache callbacks of the CRAM module; positions 1-based, inclusive.
const char* get_ref(CramRef* cache, const char* name, int64_t start, int64_t end, bool whole,
                    int64_t* served);
void free_ref(CramRef* cache, const char* bases);

// Bases of reference id `id` of the file from start (1-based, inclusive
// range), through owner or else the file's cache; null for an id without a
// name or when no bases can be had. *served (when given) gets the last
// position with valid bases. Range fetches are handed back with
// cram_ref_range_release; whole-contig ones are kept by the file.
const char* cram_ref_range_fetch(cram_file* fd, CramRef* owner, int id, int64_t start, int64_t end,
                                 bool whole, int64_t* served = nullptr);
void cram_ref_range_release(cram_file* fd, CramRef* owner, const char* bases);
