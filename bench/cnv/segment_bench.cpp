// Front end of the copy-number segmentation for bench/cnv/cbs_check.sh:
//
//   bench_cnv segment VALUES.tsv [--alpha A] [--nperm N] [--method hybrid|perm]
//       [--undo_splits none|prune|sdundo] [--undo_prune P] [--undo_SD S]
//       [--min_width W] [--kmax K] [--nmin M] [--trim T] [--seed S] [--time] [--debug]
//
// VALUES.tsv: contig, start, stop, name, log2 value per line, no header, each
// contig's probes together. The values are smoothed (not log2-transformed)
// and segmented as copy-number calling does; one line per segment: contig,
// index of its first probe (0-based), one past its last, probe count, mean
// of the prepared values. --time prints the seconds of preparation and
// segmentation to standard error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/segment/MTRandom.h"
#include "bench/cnv/bench_cnv.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"
#include "base/StringUtil.h"

namespace {

// Turns a table of probes into copy-number segments on standard output. segmentCommand parses the
// options, readProbes loads the table into two parallel lists, and a Segments object built on
// those lists prepares the values and splits them. Wrong usage or a bad option value returns 2
// before the table is opened, whereas an unreadable or malformed table throws and leaves the
// reporting to the caller. The result lines are gathered in one string and written after the
// segmentation has ended.
int usage()
{
    std::fprintf(stderr,
                 "usage: bench_cnv segment VALUES.tsv [--alpha A] [--nperm N] [--method hybrid|perm]\n"
                 "       [--undo_splits none|prune|sdundo] [--undo_prune P] [--undo_SD S] [--min_width W]\n"
                 "       [--kmax K] [--nmin M] [--trim T] [--seed S] [--time] [--debug]\n");
    return 2;
}

// Entry i of both lists comes from the same input line. The targets are owned here and the
// segmentation gets raw pointers to them, so this object has to outlive the Segments built on it.
struct Probes {
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<double> values;
};

Probes readProbes(const char* path)
{
    std::ifstream in(path);
    if (!in) throw RuntimeError(std::string("cannot open ") + path);
    Probes probes;
    std::string line;
    // The count also advances over skipped blank lines, so an error names the line as an editor
    // shows it.
    for (long lineNo = 1; std::getline(in, line); ++lineNo) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t from = 0;
        // Empty fields are kept: a doubled tab yields an empty string between its neighbours, so a
        // blank name does not shift the value into the wrong column. The text after the last tab
        // is added below the loop.
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        auto bad = [&](const char* what) {
            return RuntimeError(std::string(path) + " line " + std::to_string(lineNo) + ": " + what);
        };
        if (fields.size() != 5) throw bad("expected 5 tab-separated fields: contig, start, stop, name, value");
        auto t = std::make_unique<Target>();
        t->contig = fields[0];
        // Parsed in 64 bits because stop may reach UINT32_MAX, beyond a signed 32-bit integer; the
        // range checks then make both narrowing casts lossless.
        long long start = 0, stop = 0;
        double value = 0;
        if (!parseIntStrict(fields[1].c_str(), 0, INT32_MAX, start) ||
            !parseIntStrict(fields[2].c_str(), 0, UINT32_MAX, stop))
            throw bad("start and stop must be non-negative integers");
        if (!parseDoubleStrict(fields[4].c_str(), value)) throw bad("the value must be a finite number");
        t->start = static_cast<int32_t>(start);
        t->stop = static_cast<uint32_t>(stop);
        t->name = fields[3];
        probes.targets.push_back(std::move(t));
        probes.values.push_back(value);
    }
    return probes;
}

}  // namespace

int segmentCommand(int argc, char** argv)
{
    if (argc < 1) return usage();
    const char* path = argv[0];
    SegmentParams par;
    std::string undo = "none";
    std::string method = "hybrid";
    long long seed = 25;
    bool timeIt = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--time") {
            timeIt = true;
            continue;
        }
        if (opt == "--debug") {
            debugLevel = 2;
            continue;
        }
        // Past the two flags each option needs a value, so a name in last place ends in the usage,
        // known or not.
        if (i + 1 >= argc) return usage();
        const char* arg = argv[++i];
        bool ok = true;
        if (opt == "--alpha") ok = parseDoubleStrict(arg, par.alpha);
        else if (opt == "--nperm") ok = parseIntStrict(arg, 0, INT32_MAX, par.nperm);
        else if (opt == "--method") { method = arg; ok = method == "hybrid" || method == "perm"; }
        else if (opt == "--undo_splits") { undo = arg; ok = undo == "none" || undo == "prune" || undo == "sdundo"; }
        else if (opt == "--undo_prune") ok = parseDoubleStrict(arg, par.undoPrune);
        else if (opt == "--undo_SD") { double sd = 0; ok = parseDoubleStrict(arg, sd); par.undoSD = static_cast<int32_t>(sd); }
        else if (opt == "--min_width") ok = parseIntStrict(arg, 1, INT32_MAX, par.minTargetPerSegment);
        else if (opt == "--kmax") ok = parseIntStrict(arg, 1, INT32_MAX, par.kmax);
        else if (opt == "--nmin") ok = parseIntStrict(arg, 0, INT32_MAX, par.nmin);
        else if (opt == "--trim") ok = parseDoubleStrict(arg, par.trim);
        else if (opt == "--seed") ok = parseIntStrict(arg, 0, INT32_MAX, seed);
        else return usage();
        if (!ok) {
            std::fprintf(stderr, "bench_cnv segment: bad value '%s' for %s\n", arg, opt.c_str());
            return 2;
        }
    }
    par.method = method == "hybrid" ? SegmentParams::Method::kHybrid : SegmentParams::Method::kPermutation;

    Probes probes = readProbes(path);
    std::vector<const Target*> list;
    for (const auto& t : probes.targets) list.push_back(t.get());
    // The seed stays at 25 unless --seed is given, so repeated runs start from the same random
    // state.
    MTRandom random(static_cast<int32_t>(seed));
    // The clock starts after the table is read, which keeps file access out of the reported time.
    const auto began = std::chrono::steady_clock::now();
    Segments segments(list, probes.values.data(), &random);
    // The options have to be in place before prepare and segment run, as later assignments could
    // not affect their work.
    segments.params = par;
    segments.undoSplits = undo;
    segments.prepare(true, false);
    segments.segment();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (timeIt) std::fprintf(stderr, "segment seconds: %.6f\n", took.count());

    std::string out;
    for (const auto& seg : segments.segmentList) {
        // The end index is exclusive: a segment with start 2 and end 5 adds up values 2, 3 and 4,
        // then divides by its count.
        double sum = 0;
        for (int32_t i = seg->start; i < seg->end; ++i) sum += segments.values[i];
        appendf(out, "%s\t%d\t%d\t%d\t%.17g\n", seg->contig.c_str(), seg->start, seg->end, seg->count, sum / seg->count);
    }
    // The flush is checked too, because fwrite may only fill the stream's buffer and a full disk
    // would show up later.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "bench_cnv segment: cannot write the segments\n");
        return 1;
    }
    return 0;
}

