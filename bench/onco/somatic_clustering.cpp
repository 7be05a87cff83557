// The somatic clustering model at work on a table of alleles, one a line:
// alt count, depth, TLOD (log10), artifact probability, non-somatic
// probability, indel length (blank- or tab-separated; '#' lines skipped).
//
//   bench_somatic_clustering [-t N] [--callable N] alleles.tsv
//       gathers the alleles twice, learning after each pass as TNfilter
//       does, and prints the model's statistics lines; the time of the
//       search, the E-steps and the gradient passes goes to standard error;
//       --dump adds the learned model at full precision.
//   bench_somatic_clustering --em-step [--callable N] alleles.tsv
//       one EM step with prior update on a three-cluster model, dumped at
//       full precision (for bench/onco/somatic_clustering_check.py).
//   bench_somatic_clustering --eval cases.tsv
//       per case (alt count, depth, TLOD, indel length) the three-cluster
//       model's cluster probabilities, likelihood, error probability and
//       error posterior at full precision.
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"

namespace {

struct Allele {
    int alt = 0, depth = 0, indel = 0;
    double tlod = 0, artifact = 0, nonSomatic = 0;
};

[[noreturn]] void fail(const std::string& msg)
{
    std::fprintf(stderr, "bench_somatic_clustering: %s\n", msg.c_str());
    std::exit(1);
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// Rows of `columns` numbers; the first `ints` of each named by position.
std::vector<std::vector<std::string>> readRows(const std::string& path, size_t columns,
                                               std::vector<size_t>& lineNumbers)
{
    std::ifstream in(path);
    if (!in) fail("cannot open " + path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    for (size_t n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = fields(line);
        if (f.size() < columns)
            fail(path + ":" + std::to_string(n) + ": " + std::to_string(f.size()) + " fields, " +
                 std::to_string(columns) + " expected");
        rows.push_back(std::move(f));
        lineNumbers.push_back(n);
    }
    return rows;
}

int intField(const std::string& text, const std::string& where, const char* what)
{
    int v = 0;
    if (!parseIntStrict(text.c_str(), 0, 2147483647, v))
        fail(where + ": " + what + " \"" + text + "\" is not a count");
    return v;
}

double doubleField(const std::string& text, const std::string& where, const char* what)
{
    double v = 0;
    if (!parseDoubleStrict(text.c_str(), v)) fail(where + ": " + what + " \"" + text + "\" is not a number");
    return v;
}

std::vector<Allele> readAlleles(const std::string& path)
{
    std::vector<size_t> lines;
    const auto rows = readRows(path, 6, lines);
    std::vector<Allele> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string where = path + ":" + std::to_string(lines[i]);
        const auto& f = rows[i];
        Allele a;
        a.alt = intField(f[0], where, "alt count");
        a.depth = intField(f[1], where, "depth");
        if (a.alt > a.depth)
            fail(where + ": alt count " + std::to_string(a.alt) + " above depth " + std::to_string(a.depth));
        a.tlod = doubleField(f[2], where, "TLOD");
        a.artifact = doubleField(f[3], where, "artifact probability");
        a.nonSomatic = doubleField(f[4], where, "non-somatic probability");
        int len = 0;
        if (!parseIntStrict(f[5].c_str(), -2147483647, 2147483647, len))
            fail(where + ": indel length \"" + f[5] + "\" is not an integer");
        a.indel = len;
        out.push_back(a);
    }
    return out;
}

void gather(SomaticClustering& m, const std::vector<Allele>& alleles)
{
    uint32_t pos = 0;
    for (const Allele& a : alleles)
        m.accumulateAllele("chr1", pos++, a.tlod, a.alt, a.depth, a.artifact, a.nonSomatic, a.indel);
}

// The new model plus a binomial cluster at 0.3 holding weight 0.2.
SomaticClustering threeClusters(double callable)
{
    SomaticClustering m(callable);
    m.clusters().push_back(AlleleFractionCluster::binomial(0.3, std::log(0.2)));
    return m;
}

int evalCases(const std::string& path)
{
    std::vector<size_t> lines;
    const auto rows = readRows(path, 4, lines);
    const SomaticClustering m = threeClusters(0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string where = path + ":" + std::to_string(lines[i]);
        const int k = intField(rows[i][0], where, "alt count");
        const int n = intField(rows[i][1], where, "depth");
        const double tlod = doubleField(rows[i][2], where, "TLOD") / SomaticClustering::kLog10E;
        int len = 0;
        if (!parseIntStrict(rows[i][3].c_str(), -1000, 1000, len)) fail(where + ": bad indel length");
        if (k > n) fail(where + ": alt count above depth");
        std::printf("%d\t%d", k, n);
        for (double v : m.cluster_probabilities(k, n, true, false)) std::printf("\t%.17g", v);
        for (double v : m.cluster_probabilities(k, n, false, true)) std::printf("\t%.17g", v);
        const SomaticDatum d{tlod, k, n, 0, len, 0};
        std::printf("\t%.17g\t%.17g\t%.17g\n", m.log_likelihood(k, n), m.error_probability(d),
                    SomaticClustering::error_posterior(tlod, m.log_prior(len)));
    }
    return 0;
}

void dumpModel(const SomaticClustering& m)
{
    for (const AlleleFractionCluster& c : m.clusters())
        std::printf("cluster\t%d\t%.17g\t%.17g\t%.17g\t%.17g\n", c.kind, c.alpha, c.beta, c.logWeight, c.mean);
    std::printf("variant_vs_artifact\t%.17g\n", m.log_variant_vs_artifact_prior);
    for (int l = -10; l <= 10; ++l) std::printf("prior\t%d\t%.17g\n", l, m.logPriors().at(l));
}

} // namespace

int main(int argc, char** argv)
{
    int threads = 1;
    double callable = 0;
    bool emStep = false, eval = false, dump = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-t" && i + 1 < argc) {
            if (!parseIntStrict(argv[++i], 1, 1024, threads)) fail("-t wants a thread count");
        } else if (a == "--callable" && i + 1 < argc) {
            if (!parseDoubleStrict(argv[++i], callable) || callable < 0) fail("--callable wants a count");
        } else if (a == "--em-step") {
            emStep = true;
        } else if (a == "--dump") {
            dump = true;
        } else if (a == "--eval") {
            eval = true;
        } else if (path.empty() && a[0] != '-') {
            path = a;
        } else {
            fail("usage: bench_somatic_clustering [-t N] [--callable N] [--dump | --em-step | --eval] FILE");
        }
    }
    if (path.empty()) fail("usage: bench_somatic_clustering [-t N] [--callable N] [--dump | --em-step | --eval] FILE");
    try {
        if (eval) return evalCases(path);
        const std::vector<Allele> alleles = readAlleles(path);
        if (emStep) {
            SomaticClustering m = threeClusters(callable);
            m.learn({"chr1"}); // the contig list; no data yet
            gather(m, alleles);
            m.em_step(true);
            dumpModel(m);
            return 0;
        }
        thread_coop pool;
        for (int i = 0; i < threads; ++i) pool.add_thread([] {});
        SomaticClustering m(callable);
        m.setPool(&pool);
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpuStart = std::clock();
        for (int pass = 0; pass < 2; ++pass) {
            gather(m, alleles);
            m.learn({"chr1"});
        }
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // CPU time of every thread: on a shared machine the fairer measure.
        const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        pool.join();
        if (!m.write_priors(stdout)) fail("cannot write the statistics lines");
        if (dump) dumpModel(m);
        const SomaticClustering::Times& t = m.times();
        std::fprintf(stderr,
                     "alleles %zu threads %d: learning %.3f s (search %.3f, E-step %.3f, gradient %.3f), cpu %.3f s\n",
                     alleles.size(), threads, total, t.search, t.estep, t.gradient, cpu);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
