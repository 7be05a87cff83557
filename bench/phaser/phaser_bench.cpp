// The feature thread graph steps of region phasing, outside the driver
// (ninja bench_phaser):
//
//   bench_phaser solve CASE.txt [--prune_factor N --prune_ratio R]
//       CASE.txt: "F locus allele" lines (the feature list, loci grouped,
//       in order) and "T name locus/allele ..." lines (one feature thread
//       each, consecutive loci). Runs build, index, prune, split and the
//       diploid programme; prints "result 1|0", "hap0 ...", "hap1 ..."
//       (locus/allele), "hom ..." (0/1 per locus), "support N0 N1", then the
//       final graph in dot form. With dbgloc=#4 in the environment the
//       steps trace to standard error and the split dumps go to the working
//       folder.
//   bench_phaser check CASES[.gz] EXPECTED[.gz]
//       Many cases, each opened by "== case ID [--prune_factor N
//       --prune_ratio R]"; EXPECTED holds "== case ID" and solve's output for
//       each. Exit 1 at the first difference.
//   bench_phaser scale LOCI THREADS [SEED]
//       Times the same steps on a synthetic diploid region of LOCI windows
//       and THREADS long reads; prints the seconds of each step and the
//       peak resident memory.
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "algo/phaser/VariantPhaser.h"
#include "algo/phaser/graph/FeatureThreadSolver.h"
#include "base/Timer.h"

namespace {

// One solver problem with the options it runs under. The initial values hold wherever the command
// line or the "== case" header names no option, and they match the 3 and 0.15 that runScale
// passes.
struct Case {
    std::string id;
    std::vector<PhaseFeature> features;
    std::vector<FeatureThread> threads;
    int pruneFactor = 3;
    double pruneRatio = 0.15;
};

// Reports bad input or a failed step by throwing; main catches it, prints the text and exits 1. As
// it cannot return, callers go straight on as if the check had passed.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw std::runtime_error(where + ": " + what);
}

// Parses the whole of s or fails. The pointer test refuses trailing characters: "12x" converts to
// 12 but stops at the x. Empty text, a leading plus sign and values out of range for T fail as
// well.
template <class T>
T number(std::string_view s, const std::string& where)
{
    T v{};
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) fail(where, "not a number: \"" + std::string(s) + "\"");
    return v;
}

// Splits at blanks, tabs and carriage returns, so lines with CRLF endings parse like the others.
// The views point into the caller's line, which has to outlive them.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // Trailing blanks bring i to the end with nothing after b; without this test they would
        // add an empty word, and caseLine reads the first character of word 0 unchecked.
        if (i > b) w.push_back(line.substr(b, i - b));
    }
    return w;
}

// Reads name and value pairs from w[from] onwards into c. An option given twice keeps its last
// value, and one that is absent leaves the field as it was.
void pruneOptions(const std::vector<std::string_view>& w, size_t from, Case& c, const std::string& where)
{
    for (size_t i = from; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) fail(where, "option " + std::string(w[i]) + " needs a value");
        if (w[i] == "--prune_factor")
            c.pruneFactor = number<int>(w[i + 1], where);
        else if (w[i] == "--prune_ratio")
            c.pruneRatio = number<double>(w[i + 1], where);
        else
            fail(where, "unknown option " + std::string(w[i]));
    }
}

// One case line; the feature and thread rules the solver relies on are
// checked once the case is complete (checkCase).
void caseLine(Case& c, std::string_view line, const std::string& where)
{
    const auto w = words(line);
    if (w.empty() || w[0][0] == '#') return;
    if (w[0] == "F") {
        if (w.size() != 3) fail(where, "expected \"F locus allele\"");
        const PhaseFeature f{number<int32_t>(w[1], where), number<int32_t>(w[2], where)};
        // Only threads may carry -1, the unknown allele; the feature list names real alleles.
        if (f.allele < 0) fail(where, "a feature list allele is 0 or more");
        c.features.push_back(f);
    } else if (w[0] == "T") {
        if (w.size() < 2) fail(where, "expected \"T name locus/allele ...\"");
        // A name with no locus after it is accepted and gives a thread without features.
        FeatureThread t;
        t.name = std::string(w[1]);
        for (size_t i = 2; i < w.size(); ++i) {
            // "100/-1" splits into locus 100 and allele -1. Only the first slash divides, so
            // "1/2/3" hands "2/3" to number, which refuses it.
            const size_t slash = w[i].find('/');
            if (slash == std::string_view::npos) fail(where, "expected locus/allele, got \"" + std::string(w[i]) + "\"");
            t.features.push_back({number<int32_t>(w[i].substr(0, slash), where),
                                  number<int32_t>(w[i].substr(slash + 1), where)});
        }
        c.threads.push_back(std::move(t));
    } else {
        fail(where, "unknown line kind \"" + std::string(w[0]) + "\"");
    }
}

// Throws at the first broken rule. The feature list is walked first, to give each locus its place
// in the list, because the thread checks compare those places and not the locus numbers.
void checkCase(const Case& c, const std::string& where)
{
    std::map<int32_t, size_t> index; // locus -> locus index
    std::map<int32_t, int32_t> alleles;
    for (size_t i = 0; i < c.features.size(); ++i) {
        const PhaseFeature& f = c.features[i];
        // A change of locus opens a new group. If that locus already has a place, its lines were
        // split, as in 100, 200, 100.
        if (i == 0 || c.features[i - 1].locus != f.locus) {
            if (index.count(f.locus)) fail(where, "locus " + std::to_string(f.locus) + " is not grouped");
            // Taken before the locus is inserted, so the first group gets 0 and the second 1.
            const size_t k = index.size();
            index[f.locus] = k;
        }
        alleles[f.locus] = std::max(alleles[f.locus], f.allele);
    }
    for (const FeatureThread& t : c.threads)
        for (size_t p = 0; p < t.features.size(); ++p) {
            const auto it = index.find(t.features[p].locus);
            if (it == index.end()) fail(where, "thread " + t.name + ": locus " + std::to_string(t.features[p].locus) + " is not in the feature list");
            // The previous locus was found in the pass before, so the lookup with [] adds no
            // entry. With loci 100, 200, 300 in the list, a thread 100, 300 compares 2 with 0 + 1
            // and fails; a repeated locus fails too.
            if (p && it->second != index[t.features[p - 1].locus] + 1)
                fail(where, "thread " + t.name + ": loci are not consecutive");
            if (t.features[p].allele < -1) fail(where, "thread " + t.name + ": allele below -1");
        }
}

// Runs the steps in the order the solver is driven in, also in runScale, and returns the text
// instead of printing it, so that runCheck can compare it byte for byte. A change of format here
// therefore invalidates existing EXPECTED files.
std::string solve(const Case& c, bool debug, const std::string& name)
{
    FeatureThreadSolver s(c.features, c.threads, c.pruneFactor, c.pruneRatio, debug, name);
    s.initFtGraph();
    s.indexFeatures();
    s.prune();
    s.splitByReadThread();
    std::vector<std::vector<PhaseFeature>> haps;
    std::vector<uint8_t> hom;
    std::vector<std::set<int>> support;
    const bool ok = s.callDipoldyByDP(haps, hom, support);
    std::string out = ok ? "result 1\n" : "result 0\n";
    for (int h = 0; h < 2; ++h) {
        out += h ? "hap1" : "hap0";
        // The programme may hand back fewer than two haplotypes. The label is printed all the
        // same, and a missing support set counts as 0, so the shape of the output does not change.
        if (size_t(h) < haps.size())
            for (const PhaseFeature& f : haps[size_t(h)])
                out += ' ' + std::to_string(f.locus) + "/" + std::to_string(f.allele);
        out += '\n';
    }
    out += "hom";
    for (uint8_t b : hom) out += b ? " 1" : " 0";
    out += "\nsupport";
    for (int h = 0; h < 2; ++h) out += ' ' + std::to_string(size_t(h) < support.size() ? support[size_t(h)].size() : 0);
    out += '\n';
    out += s.graph()->dot();
    // runCheck rebuilds the expected text with a newline after each line, so the output has to end
    // with one.
    out += '\n';
    return out;
}

// gzread passes files that are not compressed through unchanged, which is why one reader serves
// both forms. Lines come back without the newline, but a carriage return stays in.
std::vector<std::string> readLines(const char* path)
{
    gzFile f = gzopen(path, "rb");
    if (!f) fail(path, std::string("cannot open: ") + std::strerror(errno));
    std::vector<std::string> lines;
    std::string cur;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        for (int i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines.push_back(std::move(cur));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // line is gathered.
                cur.clear();
            } else {
                cur += buf[i];
            }
        }
    int err = 0;
    const char* msg = gzerror(f, &err);
    // The message belongs to the gzFile and goes away with gzclose, so it is copied first.
    const std::string text = msg ? msg : "";
    gzclose(f);
    // A gzip stream cut short can end with n equal to 0 and show up only in err, so both are
    // tested.
    if (n < 0 || (err != Z_OK && err != Z_STREAM_END)) fail(path, "read error: " + text);
    // Keeps a last line that lacks its newline; a file that ends with one gets no extra empty
    // line.
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

int runSolve(int argc, char** argv)
{
    if (argc < 3) fail("solve", "usage: bench_phaser solve CASE.txt [--prune_factor N --prune_ratio R]");
    Case c;
    std::vector<std::string_view> opts(argv + 3, argv + argc);
    // Fills index 0, so the option pairs begin at 1, as in the call below.
    opts.insert(opts.begin(), "solve");
    pruneOptions(opts, 1, c, "command line");
    const auto lines = readLines(argv[2]);
    for (size_t i = 0; i < lines.size(); ++i) caseLine(c, lines[i], std::string(argv[2]) + ":" + std::to_string(i + 1));
    checkCase(c, argv[2]);
    const bool debug = phaserDebugLevel & 4;
    std::string name = std::string(argv[2]);
    // The directory goes before the extension: "runs.d/case" would otherwise be cut at the dot of
    // the directory. "in/a.b.txt" becomes "a.b".
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    const std::string out = solve(c, debug, name);
    // The flush is tested as well, because buffered output may meet a full disk only then.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        fail("stdout", "write failed");
    return 0;
}

// Parses and checks all cases before solving the first, so a malformed line stops the run before
// any comparison.
int runCheck(int argc, char** argv)
{
    if (argc != 4) fail("check", "usage: bench_phaser check CASES EXPECTED");
    std::vector<Case> cases;
    const auto lines = readLines(argv[2]);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string where = std::string(argv[2]) + ":" + std::to_string(i + 1);
        const auto w = words(lines[i]);
        if (w.size() >= 3 && w[0] == "==" && w[1] == "case") {
            // The next header is the first sign that a case is complete; the last one has no such
            // header and is checked after the loop.
            if (!cases.empty()) checkCase(cases.back(), cases.back().id);
            cases.emplace_back();
            cases.back().id = std::string(w[2]);
            pruneOptions(w, 3, cases.back(), where);
        } else if (!w.empty()) {
            if (cases.empty()) fail(where, "a line before the first \"== case\"");
            caseLine(cases.back(), lines[i], where);
        }
    }
    if (!cases.empty()) checkCase(cases.back(), cases.back().id);
    std::map<std::string, std::string> expected;
    // Points at a value inside the map. Map nodes stay where they are, so later insertions do not
    // disturb it.
    std::string* cur = nullptr;
    for (const std::string& l : readLines(argv[3])) {
        // The prefix is 8 characters long and the rest of the line is the id, so headers in
        // EXPECTED carry no options.
        if (l.rfind("== case ", 0) == 0) {
            cur = &expected[l.substr(8)];
        } else if (cur) {
            *cur += l;
            *cur += '\n';
        }
    }
    size_t same = 0;
    for (const Case& c : cases) {
        const auto it = expected.find(c.id);
        if (it == expected.end()) fail(argv[3], "no output for case " + c.id);
        const std::string got = solve(c, false, c.id);
        if (got != it->second) {
            std::fprintf(stderr, "case %s differs\n--- expected\n%s--- got\n%s", c.id.c_str(), it->second.c_str(),
                         got.c_str());
            return 1;
        }
        ++same;
    }
    std::printf("%zu cases equal\n", same);
    // All cases matched by now, but EXPECTED may hold ids that CASES lacks: 10 equal cases against
    // 12 expected ones return 1.
    return same == expected.size() ? 0 : 1;
}

// Two haplotypes over LOCI windows of two alleles; one window in ten is
// homozygous in the sample (both haplotypes allele 0), so reads meet there
// and the split step has crossings to resolve. Reads copy one haplotype over
// a long stretch with 1% errors and 1% unknown alleles.
int runScale(int argc, char** argv)
{
    if (argc < 4 || argc > 5) fail("scale", "usage: bench_phaser scale LOCI THREADS [SEED]");
    const int loci = number<int>(argv[2], "LOCI");
    const int nThreads = number<int>(argv[3], "THREADS");
    const unsigned seed = argc == 5 ? number<unsigned>(argv[4], "SEED") : 1;
    if (loci < 1 || nThreads < 1) fail("scale", "LOCI and THREADS are 1 or more");
    // The generator's sequence is fixed by the standard and is reduced with % instead of a library
    // distribution, so a seed gives the same region everywhere.
    std::mt19937_64 rng(seed);
    std::vector<PhaseFeature> features;
    // Haplotype 0 has allele 0 in each window and needs no array.
    std::vector<int> hap1(size_t(loci), 1);
    for (int i = 0; i < loci; ++i) {
        features.push_back({i * 100, 0});
        features.push_back({i * 100, 1});
        if (rng() % 10 == 0) hap1[size_t(i)] = 0;
    }
    std::vector<FeatureThread> threads(static_cast<size_t>(nThreads));
    // 200 loci give lengths of 10 to 20; 5 loci would give 0, which is raised to 1. maxLen is not
    // below minLen, so the modulus under it is at least 1.
    const int minLen = std::max(1, loci / 20), maxLen = std::max(1, loci / 10);
    for (int t = 0; t < nThreads; ++t) {
        const int len = minLen + int(rng() % uint64_t(maxLen - minLen + 1));
        // The start leaves room for the whole read: 200 loci and length 20 give 0 to 180.
        const int start = int(rng() % uint64_t(std::max(1, loci - len + 1)));
        const bool second = rng() & 1;
        FeatureThread& th = threads[size_t(t)];
        th.name = 'r' + std::to_string(t);
        for (int i = start; i < std::min(loci, start + len); ++i) {
            int a = second ? hap1[size_t(i)] : 0;
            // A single roll decides both cases, so a window is never flipped and unknown at once.
            const uint64_t roll = rng() % 100;
            if (roll == 0) a = 1 - a;
            else if (roll == 1) a = -1;
            // Walking i upwards keeps the loci consecutive, the rule checkCase enforces for files
            // and which is not checked here.
            th.features.push_back({i * 100, a});
        }
    }
    // The clock starts after the input is made; the build time covers the constructor, initFtGraph
    // and indexFeatures.
    double t0 = wallTime();
    FeatureThreadSolver s(features, threads, 3, 0.15, false, "scale");
    s.initFtGraph();
    s.indexFeatures();
    const double tBuild = wallTime();
    s.prune();
    const double tPrune = wallTime();
    s.splitByReadThread();
    const double tSplit = wallTime();
    std::vector<std::vector<PhaseFeature>> haps;
    std::vector<uint8_t> hom;
    std::vector<std::set<int>> support;
    const bool ok = s.callDipoldyByDP(haps, hom, support);
    const double tDp = wallTime();
    // The shift turns bytes into MiB. The peak is that of the whole process, synthetic input
    // included.
    std::printf("loci %d threads %d vertices %d edges %zu result %d build %.3f prune %.3f split %.3f dp %.3f total %.3f "
                "s peak_rss %lld MiB\n",
                loci, nThreads, s.graph()->vertexCount(), s.graph()->edgeCount(), int(ok), tBuild - t0,
                tPrune - tBuild, tSplit - tPrune, tDp - tSplit, tDp - t0, (long long)(maxRSS() >> 20));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the command runs, since runSolve reads the level to choose its debug
    // mode.
    if (const char* dbg = std::getenv("dbgloc")) phaserDebugLevel = parseDebugLevel(dbg);
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "solve") return runSolve(argc, argv);
        if (cmd == "check") return runCheck(argc, argv);
        if (cmd == "scale") return runScale(argc, argv);
        std::fputs("usage: bench_phaser solve CASE.txt [--prune_factor N --prune_ratio R] | check CASES EXPECTED | "
                   "scale LOCI THREADS [SEED]\n",
                   stderr);
        // A missing or unknown command exits 2; failures and differing cases exit 1.
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_phaser: %s\n", e.what());
        return 1;
    }
}
