/*
 * Loads score records into one sorted vector per contig and finds a read's mate there by binary
 * search. load gathers the records of all files first and joins them into the contig vectors only
 * afterwards, so an exception while reading leaves those vectors as they were. lookup returns a
 * pointer into a vector, so loading has to be finished before the first lookup.
 */
#include "algo/dedup/MateInfoByMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Error.h"
#include "readdata/reads/Read.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

bool MateInfoByMap::less(const Entry& a, const Entry& b)
{
    if (a.position != b.position) return a.position < b.position;
    if (a.key != b.key) return a.key < b.key;
    return std::strcmp(a.name, b.name) < 0;
}

void MateInfoByMap::load()
{
    std::map<int32_t, std::vector<Entry>> added;
    char name[kMaxNameLength + 1];
    for (const std::string& path : paths_) {
        std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
        if (!f)
            throw InvalidArgument("Dedup: Cannot open score info file " + path + ", " + std::strerror(errno));
        for (long record = 1;; ++record) {
            int32_t fixed[8];
            const size_t got = std::fread(fixed, sizeof(int32_t), 8, f.get());
            if (got < 8) {
                if (std::ferror(f.get()))
                    throw RuntimeError("Dedup: Cannot read score info file " + path + ", " + std::strerror(errno));
                break; // end of file, or a last record cut inside its fixed fields
            }
            const int32_t len = fixed[7];
            // This check has to come before the name is read, because it is what keeps fread
            // inside the name buffer.
            if (len < 0 || len > kMaxNameLength)
                throw RuntimeError(format_message("Dedup: score info file %s: record %ld has a name length of %d, "
                                                  "outside 0..%d; the file is damaged",
                                                  path.c_str(), record, len, kMaxNameLength));
            if (std::fread(name, 1, size_t(len), f.get()) != size_t(len)) {
                std::fprintf(stderr, "Dedup: score info file %s ends inside record %ld, which is dropped\n",
                             path.c_str(), record);
                break;
            }
            Entry e;
            e.position = uint32_t(fixed[1]);
            e.info = ScoreInfo{fixed[2], fixed[3], fixed[4], fixed[5], fixed[6]};
            e.name = names_.copy(name, size_t(len));
            // The lowest bit tells the two reads of a pair apart, as they share a name: a hash of
            // 5 gives key 11 for the first of pair and 10 for the other.
            e.key = int32_t(readNameHash(e.name) * 2u | ((uint32_t(e.info.flags) & 0x40) ? 1u : 0u));
            added[fixed[0]].push_back(e);
        }
    }
    count_ = 0;
    for (auto& [contig, list] : added) {
        // Earlier entries stand before the new ones, so with equal position, key and name the
        // record of the earlier file wins.
        std::vector<Entry>& set = byContig_[contig];
        set.insert(set.end(), list.begin(), list.end());
        // Stable, so that of equal entries the one read first stays.
        std::stable_sort(set.begin(), set.end(), less);
        set.erase(std::unique(set.begin(), set.end(),
                              [](const Entry& a, const Entry& b) { return !less(a, b) && !less(b, a); }),
                  set.end());
    }
    for (const auto& [contig, set] : byContig_) count_ += set.size();
    if (paths_.size() == 1) std::fprintf(stderr, "%s count %d\n", paths_[0].c_str(), int(count_));
    else std::fprintf(stderr, "%lu files, count %d\n", (unsigned long)paths_.size(), int(count_));
}

const ScoreInfo* MateInfoByMap::lookup(const Read& read) const
{
    if (!read.qname) return nullptr;
    auto set = byContig_.find(read.mtid);
    if (set == byContig_.end()) return nullptr;
    Entry probe{};
    // The same unsigned cast as in load, so a start of -1 would compare equal on both sides.
    probe.position = uint32_t(read.mpos);
    // The mate's record carries the other first-of-pair bit.
    probe.key = int32_t(readNameHash(read.qname) * 2u | ((read.flag & 0x40) ? 0u : 1u));
    probe.name = read.qname;
    auto it = std::lower_bound(set->second.begin(), set->second.end(), probe, less);
    // lower_bound gives the first entry not less than the probe, which may be a different read;
    // only if the probe is not less either are the two equal.
    if (it == set->second.end() || less(probe, *it)) return nullptr;
    return &it->info;
}
