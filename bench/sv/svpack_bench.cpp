// Packed breakpoint sequences and their matchers:
//
//   bench_svpack check --seed S --count N   word-wise matchers against the
//                                           per-base reference on random cases
//   bench_svpack speed [ev.data.vcf.gz]     word-wise run scans against per-base
//                                           ones on record-sized sequences (the
//                                           file's records, else 200-base ones),
//                                           and packing throughput
//   bench_svpack roundtrip ev.data.vcf.gz   packs every data record and decodes
//                                           it back
//   bench_svpack coverage DIR/windows.tsv   meanCoverage of the .bpu files of
//                                           bench/sv/make_bpu.py against the
//                                           means it computed (1e-6 relative)
//
// Each command exits 1 when it finds a difference, 2 on bad arguments or
// input.
#include <chrono>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/detect/CoveragePileup.h"
#include "algo/sv/detect/SequenceMatch.h"
#include "algo/sv/detect/SvText.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "svpack_check.h"

namespace {

// Adds the differences of the random cases to those of the reverse table check, which takes
// neither seed nor count, and fails if the sum is not zero. The acceptance figures go to stderr,
// so stdout holds just the result line.
int check(uint64_t seed, uint64_t count)
{
    const svcheck::CheckTotals t = svcheck::runPackCheck(seed, count, stderr);
    const uint64_t table = svcheck::reverseTableDifferences();
    std::fprintf(stderr, "overlaps accepted %llu, seeds accepted %llu of %llu, longest forward run %llu\n",
                 (unsigned long long)t.partialAccepted, (unsigned long long)t.seedAccepted,
                 (unsigned long long)t.seedTried, (unsigned long long)t.longestRun);
    std::printf("cases %llu differences %llu\n", (unsigned long long)t.cases, (unsigned long long)(t.differences + table));
    return t.differences + table == 0 ? 0 : 1;
}

// Per-base versions on packed words: the baseline the word-wise scans
// replace.
int64_t perBaseForward(const uint64_t* X, uint64_t xb, const uint64_t* Y, uint64_t yb, int64_t n)
{
    for (int64_t t = 0; t < n; ++t) {
        const uint64_t i = xb + uint64_t(t), j = yb + uint64_t(t);
        // A word holds 32 bases of two bits each, lowest bits first: base 37 is in word 1 at bit
        // 10. The first unequal base ends the run, and t is then the number of equal bases before
        // it.
        if (((X[i / 32] >> (2 * (i % 32))) & 3) != ((Y[j / 32] >> (2 * (j % 32))) & 3)) return t;
    }
    return n < 1 ? 0 : n;
}

// xb and yb name the last base of each run, which is compared first. Both must be at least n - 1,
// or the unsigned positions wrap below zero.
int64_t perBaseBackward(const uint64_t* X, uint64_t xb, const uint64_t* Y, uint64_t yb, int64_t n)
{
    for (int64_t t = 0; t < n; ++t) {
        const uint64_t i = xb - uint64_t(t), j = yb - uint64_t(t);
        if (((X[i / 32] >> (2 * (i % 32))) & 3) != ((Y[j / 32] >> (2 * (j % 32))) & 3)) return t;
    }
    return n < 1 ? 0 : n;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int speed(const char* evidence)
{
    std::vector<svcheck::DataRecord> records;
    if (evidence && !svcheck::readDataRecords(evidence, records, stderr)) return 2;
    // The fixed seed gives the same bases, mismatch places and phases on each run over the same
    // records.
    std::mt19937_64 rng(20262);
    auto bases = [&](size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    // Also reached when the evidence file yields no records, so the divisions by records.size()
    // and pairs.size() below never see zero.
    if (records.empty())
        for (int i = 0; i < 1000; ++i) records.push_back({i % 2 ? 'R' : 'L', bases(140), bases(60)});

    // Pairs of equal sequences at random bit phases, each with one planted
    // mismatch at a random place: the scans run the length of a true
    // junction's overlap.
    struct Pair {
        // Packed words of the two sequences; phX and phY are the places, 0 to 31, of their first
        // bases within the first word.
        std::vector<uint64_t> x, y;
        uint32_t phX, phY, len;
    };
    std::vector<Pair> pairs;
    for (const svcheck::DataRecord& r : records) {
        std::string s = r.alt + r.ref;
        // Two bits can tell only four letters apart, so any other letter becomes A before packing.
        for (char& c : s)
            if (c != 'A' && c != 'C' && c != 'G' && c != 'T') c = 'A';
        std::string t = s;
        // The extra value t.size() plants no mismatch, so a few pairs can match over their full
        // length. It also keeps the modulus above zero for an empty sequence.
        const size_t at = rng() % (t.size() + 1);
        if (at < t.size()) t[at] = t[at] == 'A' ? 'C' : 'A';
        const uint32_t phX = uint32_t(rng() % 32), phY = uint32_t(rng() % 32);
        pairs.push_back({svcheck::packAt(s, phX), svcheck::packAt(t, phY), phX, phY, uint32_t(s.size())});
    }
    // Keeps a turn near 400,000 scans whatever the input size: 1000 pairs get 400 rounds, and more
    // than 400,000 pairs get one.
    const int rounds = std::max<int>(1, int(400000 / pairs.size()));
    // Collects the scan results and is printed in part at the end, so that the timed calls cannot
    // be optimized away.
    int64_t sink = 0;
    auto timeIt = [&](auto&& fn) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
            for (const Pair& p : pairs) sink += fn(p);
        return seconds(t0);
    };
    auto fwWord = [](const Pair& p) { return sv::forwardMatchLength(p.x.data(), p.phX, p.y.data(), p.phY, p.len); };
    auto fwBase = [](const Pair& p) { return perBaseForward(p.x.data(), p.phX, p.y.data(), p.phY, p.len); };
    // Backward scans start at the last base: phase 5 and length 200 start at position 204.
    auto bwWord = [](const Pair& p) {
        return sv::backwardMatchLength(p.x.data(), p.phX + p.len - 1, p.y.data(), p.phY + p.len - 1, p.len);
    };
    auto bwBase = [](const Pair& p) {
        return perBaseBackward(p.x.data(), p.phX + p.len - 1, p.y.data(), p.phY + p.len - 1, p.len);
    };
    // Runs take turns and each keeps its best time, so a busy machine
    // slows all of them alike.
    double fw = 1e30, fp = 1e30, bw = 1e30, bp = 1e30;
    for (int turn = 0; turn < 5; ++turn) {
        fw = std::min(fw, timeIt(fwWord));
        fp = std::min(fp, timeIt(fwBase));
        bw = std::min(bw, timeIt(bwWord));
        bp = std::min(bp, timeIt(bwBase));
    }
    // Both versions must agree on the timed cases too.
    for (const Pair& p : pairs) {
        // Each pair is checked in both directions, and one disagreement ends the command with
        // status 1 before any speed is printed.
        if (sv::forwardMatchLength(p.x.data(), p.phX, p.y.data(), p.phY, p.len) !=
                perBaseForward(p.x.data(), p.phX, p.y.data(), p.phY, p.len) ||
            sv::backwardMatchLength(p.x.data(), p.phX + p.len - 1, p.y.data(), p.phY + p.len - 1, p.len) !=
                perBaseBackward(p.x.data(), p.phX + p.len - 1, p.y.data(), p.phY + p.len - 1, p.len)) {
            std::printf("scans differ from the per-base versions\n");
            return 1;
        }
    }

    // Packing: every record, repeatedly, into one run-sized arena.
    sv::BaseArena arena;
    uint64_t packed = 0, packedBases = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Aims at about 1,000,000 packings: 1000 records are packed 1000 times. The arena is kept
    // across rounds, so the block count printed below covers all of them.
    const int packRounds = std::max<int>(1, int(1000000 / records.size()));
    for (int r = 0; r < packRounds; ++r)
        for (const svcheck::DataRecord& d : records) {
            sv::PointMtStruct p;
            p.side = d.side;
            try {
                sv::packBreakpoint(p, d.alt, d.ref, arena);
            } catch (const RuntimeError&) {
                // A record that packBreakpoint refuses is left out of both counts, though the time
                // spent on it stays in the measurement.
                continue;
            }
            ++packed;
            packedBases += d.alt.size() + d.ref.size();
        }
    const double pt = seconds(t0);
    // The mean length is taken over the packed records; the lower bound of 1 avoids a division by
    // zero when none was packed.
    std::fprintf(stderr, "scans over %zu pairs x %d rounds, best of 5 turns, mean record length %.1f (sink %lld)\n", pairs.size(), rounds,
                 double(packedBases) / double(std::max<uint64_t>(packed, 1)), (long long)(sink & 1));
    // Speedups, as per-base time over word-wise time: 0.8 s against 0.1 s prints 8.0, and a value
    // below 1 means the word-wise scan was slower.
    std::printf("forward %.1f backward %.1f\n", fp / fw, bp / bw);
    std::printf("packing %.2f M records/s %.1f M bases/s, %llu records in %zu arena blocks of %zu words\n",
                double(packed) / pt / 1e6, double(packedBases) / pt / 1e6, (unsigned long long)packed,
                arena.blockCount(), arena.capacity());
    return 0;
}

int roundtrip(const char* evidence)
{
    std::vector<svcheck::DataRecord> records;
    if (!svcheck::readDataRecords(evidence, records, stderr)) return 2;
    const svcheck::RoundTrip r = svcheck::roundTrip(records);
    std::printf("records %llu mismatches %llu\n", (unsigned long long)r.records, (unsigned long long)r.mismatches);
    // Refused records are reported apart and do not change the exit status, which depends on
    // mismatches alone.
    if (r.refused) std::printf("refused %llu (letters other than A, C, G, T)\n", (unsigned long long)r.refused);
    return r.mismatches == 0 ? 0 : 1;
}

int coverage(const std::string& windows)
{
    FILE* f = std::fopen(windows.c_str(), "r");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", windows.c_str());
        return 2;
    }
    const size_t slash = windows.rfind('/');
    // The slash is kept, so a pileup name can be appended directly: "out/windows.tsv" gives
    // "out/". A path without a slash gives an empty prefix, and names resolve against the working
    // directory.
    const std::string dir = slash == std::string::npos ? "" : windows.substr(0, slash + 1);
    std::map<std::string, sv::CoverageFileCache> caches; // one per pileup name
    char name[256], contig[256];
    unsigned lo = 0, hi = 0;
    double want = 0;
    uint64_t n = 0, differences = 0;
    int got;
    // The width 255 leaves room for the terminating null in the 256-byte buffers.
    while ((got = std::fscanf(f, "%255s %255s %u %u %lf", name, contig, &lo, &hi, &want)) == 5) {
        ++n;
        const float mean = sv::meanCoverage(caches[name], dir + name, lo, hi, contig);
        // The tolerance scales with the expected mean: 50 allows a deviation of 0.00005, and an
        // expected 0 allows none.
        if (std::fabs(double(mean) - want) > 1e-6 * std::fabs(want)) {
            // Only the first ten differences are printed, but all are counted.
            if (differences < 10)
                std::fprintf(stderr, "%s %s %u-%u: %.9g, expected %.9g\n", name, contig, lo, hi, double(mean), want);
            ++differences;
        }
    }
    // A complete file ends with EOF, while a malformed line stops the loop with fewer than five
    // fields. The stream's error flag has to be read before fclose.
    const bool bad = got != EOF || std::ferror(f);
    std::fclose(f);
    if (bad) {
        std::fprintf(stderr, "%s: line %llu is not name, contig, lo, hi, mean\n", windows.c_str(), (unsigned long long)n + 1);
        return 2;
    }
    std::printf("windows %llu differences %llu\n", (unsigned long long)n, (unsigned long long)differences);
    return differences == 0 ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_svpack check --seed S --count N | speed [ev.data.vcf.gz] | roundtrip ev.data.vcf.gz | coverage DIR/windows.tsv\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "check") {
        uint64_t seed = 1, count = 100000;
        // Options come in name and value pairs, hence the step of two; a name without a value gets
        // the usage message. If an option is repeated, the last value holds.
        for (int i = 2; i < argc; i += 2) {
            if (i + 1 >= argc) return usage();
            uint64_t* to = std::strcmp(argv[i], "--seed") == 0 ? &seed : std::strcmp(argv[i], "--count") == 0 ? &count : nullptr;
            if (!to || !parseIntStrict(argv[i + 1], 0, (1LL << 62), *to)) {
                std::fprintf(stderr, "bad argument %s %s\n", argv[i], argv[i + 1]);
                return usage();
            }
        }
        return check(seed, count);
    }
    if (cmd == "speed" && argc <= 3) return speed(argc == 3 ? argv[2] : nullptr);
    if (cmd == "roundtrip" && argc == 3) return roundtrip(argv[2]);
    if (cmd == "coverage" && argc == 3) {
        // An Exception thrown while reading coverage counts as bad input, so it gives status 2 and
        // not the 1 of a difference.
        try {
            return coverage(argv[2]);
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s", e.what());
            return 2;
        }
    }
    return usage();
}
