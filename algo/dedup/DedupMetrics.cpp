/*
 * Turns per-library duplicate counters into text reports. writeDedupMetrics opens the output,
 * writes a comment line and then either the finished table, whose library size comes from
 * estimateLibrarySize, or a partial file of the raw non-zero counters. mergePartialMetrics reads
 * partial files back and sums them by library index, so that the table can be written from the
 * sums. Writer and reader share the names in kNames, which makes their spelling part of the
 * partial file's format. LocusStat is a separate histogram that duplicate marking fills with the
 * optical duplicates of a set.
 */
#include "algo/dedup/DedupMetrics.h"

#include <unistd.h>

#include <boost/math/tools/roots.hpp>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "algo/core/Algo.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/OutputStream.h"

// Entry i names v[i], so this list and the Index enum have to change together. Renaming an entry
// makes older partial files fail in mergePartialMetrics.
const char* const DedupCounters::kNames[kCount] = {
    "chimeric_paired", "duped",  "duped_chimeric_paired", "duped_paired", "duped_unpaired",
    "isize_errors",    "optical_dup", "paired",           "reads",        "r_errors",
    "secondary_supplementary", "u_errors", "unmapped",     "unpaired",     "qcfail",
};

int DedupCounters::find(const std::string& name)
{
    for (int i = 0; i < kCount; ++i)
        if (name == kNames[i]) return i;
    return -1;
}

DedupCounters& DedupCounters::operator+=(const DedupCounters& o)
{
    for (int i = 0; i < kCount; ++i) v[size_t(i)] += o.v[size_t(i)];
    return *this;
}

// ---- LocusStat ---------------------------------------------------------------------

void LocusStat::add(double value)
{
    // Taken before the clamp, so largest may exceed max although the bins do not.
    largest = std::max(largest, value);
    const double x = std::min(max, value);
    // Bin 0 takes values up to min, bin i those above min + (i-1) * binsize up to min + i *
    // binsize. With min 1 and binsize 1, the value 1 goes to bin 0 and 2.5 to bin 2.
    const double i = std::max(0.0, std::ceil((x - min) / binsize));
    const size_t bin = size_t(i);
    if (bins.size() < bin + 1) bins.resize(bin + 1, 0);
    ++bins[bin];
}

LocusStat& LocusStat::operator+=(const LocusStat& a)
{
    // Adding index by index makes sense only when both histograms share start and bin width; the
    // caller has to guarantee it where assertions are compiled out.
    assert(a.min == min && a.binsize == binsize);
    if (bins.size() < a.bins.size()) bins.resize(a.bins.size(), 0);
    for (size_t i = 0; i < a.bins.size(); ++i) bins[i] += a.bins[i];
    largest = std::max(largest, a.largest);
    return *this;
}

void LocusStat::reset()
{
    bins.clear();
    largest = min;
}

// ---- library size ------------------------------------------------------------------

int64_t estimateLibrarySize(int64_t pairs, int64_t unique)
{
    // Without duplicates the equation has no finite solution: c would be 1, its logarithm 0, and
    // hi a division by zero.
    if (pairs <= 0 || pairs <= unique) return 0;
    const double n = double(pairs);
    // The size is solved as x, a multiple of n, from c = x * (1 - exp(-1/x)), the share of
    // distinct pairs expected when n are drawn from x * n. For 100 pairs with 80 distinct, c is
    // 0.8, x about 2.154 and the size 215.
    const double c = double(unique) / n;
    // At hi, exp(-1/x) equals c, so f is c - 1 - c * ln(c), negative for c between 0 and 1, while
    // f(c) is exp(-1/c), positive. For c = 0.8 the range is 0.8 to about 4.48.
    double hi = -1.0 / std::log(c);
    auto f = [c](double x) { return c / x - 1.0 + std::exp(-1.0 / x); };
    // The comparisons are negated so that NaN fails them too, as when unique is 0 and c / x
    // becomes 0 / 0.
    if (!(f(c) > 0) || !(f(hi) < 0)) {
        std::fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", c, hi, c);
        return -1;
    }
    std::uintmax_t steps = std::numeric_limits<std::uintmax_t>::max();
    const auto range = boost::math::tools::bisect(
        f, c, hi, [](double lo, double up) { return up - lo <= 1e-10; }, steps);
    return int64_t(std::nearbyint((range.first + range.second) / 2 * n));
}

// ---- metrics file ------------------------------------------------------------------

namespace {

std::string systemError(int err)
{
    return std::strerror(err);
}

void writeTable(FILE* f, const std::vector<DedupCounters>& counters, const std::vector<std::string>& libraries)
{
    using C = DedupCounters;
    // One total over the libraries decides on the QCFAIL_READS column, so that header and rows
    // agree on the number of columns.
    int64_t qcfail = 0;
    for (const C& c : counters) qcfail += c[C::kQcfail];
    if (qcfail)
        std::fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                   "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                   "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
                   f);
    else
        std::fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                   "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                   "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
                   f);
    for (size_t lib = 0; lib < counters.size(); ++lib) {
        const C& c = counters[lib];
        const std::string name = lib < libraries.size() && !libraries[lib].empty() ? libraries[lib] : "Unknown Library";
        // The counters hold reads, and both reads of a pair are counted, hence the halves here and
        // for pairDups.
        const int64_t pairs = c[C::kPaired] / 2;
        const int64_t pairDups = c[C::kDupedPaired] / 2;
        const int64_t optical = c[C::kOpticalDup];
        const int64_t examined = c[C::kPaired] + c[C::kUnpaired];
        // A fraction in spite of the column's name: 20 duplicates among 100 examined reads print
        // as 0.200000. No examined reads give 0 instead of a division by zero.
        const double percent = examined ? double(c[C::kDuped]) / double(examined) : 0.0;
        // Optical duplicates arise on the sequencer and say nothing about the library, so they
        // leave the total but not the distinct count: 1000 pairs with 100 duplicates, 20 of them
        // optical, are estimated from 980 and 900.
        const int64_t size = estimateLibrarySize(pairs - optical, pairs - pairDups);
        std::fprintf(f, "%s\t%" PRId64 "\t%" PRId64, name.c_str(), c[C::kUnpaired], pairs);
        if (qcfail) std::fprintf(f, "\t%" PRId64, c[C::kQcfail]);
        std::fprintf(f, "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%f\t%" PRId64 "\n",
                     c[C::kSecondarySupplementary], c[C::kUnmapped], c[C::kDupedUnpaired], pairDups, optical, percent,
                     size);
        if (size >= 1 && counters.size() == 1) {
            const double x = double(size), p = double(pairs), u = double(pairs - pairDups);
            std::fputs("\n#HISTOGRAM\nBIN\tVALUE\n", f);
            // Row k is the expected number of distinct pairs at k times the present sequencing,
            // relative to today's. With p = 100, u = 80 and x = 215, k = 2 gives about 1.63.
            for (int k = 1; k <= 100; ++k)
                std::fprintf(f, "%.1f\t%f\n", double(k), x * (1.0 - std::exp(-p * k / x)) / u);
        }
    }
}

void writePartial(FILE* f, const std::vector<DedupCounters>& counters, const std::vector<std::string>& libraries)
{
    // A library without a name gets its line too, since the reader takes the number of these lines
    // as the limit for library indices.
    for (size_t lib = 0; lib < counters.size(); ++lib)
        std::fprintf(f, "#LIBRARY %s\n", lib < libraries.size() ? libraries[lib].c_str() : "");
    // Zero counters are left out; a missing line adds nothing when the files are merged.
    for (size_t lib = 0; lib < counters.size(); ++lib)
        for (int i = 0; i < DedupCounters::kCount; ++i)
            if (int64_t v = counters[lib].v[size_t(i)])
                std::fprintf(f, "%zu %s %" PRId64 "\n", lib, DedupCounters::kNames[i], v);
}

} // namespace

void writeDedupMetrics(const std::vector<DedupCounters>& counters, const std::vector<std::string>& libraries,
                       const std::string& path, bool sharded, const std::string& commandLine)
{
    AtomicOutput out;
    int openErr = 0;
    FILE* f = openOutputStream(out, path, "w", openErr);
    if (!f) throw RuntimeError("Failed to open file " + path + " for write, " + systemError(openErr) + "\n");
    std::fprintf(f, "%s\n", commandLineComment(commandLine).c_str());
    if (sharded) writePartial(f, counters, libraries);
    else writeTable(f, counters, libraries);
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno and after which the stream can no longer be
    // asked.
    const int err = errno;
    // fclose stands first in the condition so that it runs even after a write error. It also
    // flushes, so a full disk may show up only here.
    if (std::fclose(f) != 0 || failed)
        throw RuntimeError("Dedup: Failed to close file " + path + ": " + systemError(failed ? err : errno) + "\n");
    // Reached only after a clean close; the exceptions above leave without committing.
    out.commit();
}

void mergePartialMetrics(const std::vector<std::string>& paths, std::vector<DedupCounters>& counters,
                         std::vector<std::string>& libraries)
{
    for (const std::string& path : paths) {
        std::ifstream in(path);
        if (!in) throw InvalidArgument("Dedup: cannot open file " + path + ", " + systemError(errno));
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("#LIBRARY", 0) == 0) {
                std::istringstream words(line.substr(8));
                std::string name;
                words >> name;
                // An empty name is stored as well, to keep positions in names equal to the file's
                // library indices.
                names.push_back(name);
                continue;
            }
            if (line.empty() || line[0] == '#') {
                if (line.empty()) throw InvalidArgument("Dedup: cannot read file " + path);
                continue;
            }
            std::istringstream words(line);
            std::string index, counter, value, extra;
            words >> index >> counter >> value;
            // A counter line needs exactly three words, and its index must lie below the number of
            // #LIBRARY lines read so far in this file.
            int64_t lib = 0, count = 0;
            // A library without its "#LIBRARY" line before it is no library of the file.
            if (value.empty() || (words >> extra) || !parseIntStrict(index.c_str(), 0, int64_t(names.size()) - 1, lib) ||
                !parseIntStrict(value.c_str(), std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), count))
                throw InvalidArgument("Dedup: cannot read file " + path);
            const int which = DedupCounters::find(counter);
            if (which < 0) throw InvalidArgument("Dedup: cannot merge file " + path);
            if (counters.size() < size_t(lib) + 1) counters.resize(size_t(lib) + 1);
            // Libraries are matched by index, not by name: index 1 of every file adds to
            // counters[1], so the files must list their libraries in the same order.
            counters[size_t(lib)].v[size_t(which)] += count;
        }
        // getline stops alike at the end of the file and on a read error; bad() tells them apart.
        if (in.bad()) throw InvalidArgument("Dedup: cannot read file " + path);
        if (libraries.empty()) libraries = names;
    }
}
