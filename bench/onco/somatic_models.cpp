// The somatic models case by case, for bench/onco/somatic_models_check.py:
// one case per line on standard input, one line of results per case (values
// separated by blanks, %.17g; "error: ..." when the case is refused):
//   digamma X
//   odds NREAD NALLELE L...               (log10 likelihoods, read-major)
//   posterior NREAD NALLELE PRIOR... L... (linear likelihoods)
//   lodpower N E F0 T W DEPTH F
//   tumorpower N E F0 T FP ERRORSASALT DEPTH
//   normalpower DEPTH E T
//   medianmad V...
//   ranksum N1 V... N2 V...
// Tables are kept while consecutive cases share their parameters.
//
// --speed prints the timing figures (CPU time of the thread) (odds of 1,000 and 2,000 reads by 3
// alleles, allocations per call with a workspace, the set-up of the pileup
// caller's four tables and its whole table set-up, lookups past the table); --check-alloc fails when a
// call with a workspace allocates.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/model/PowerTables.h"
#include "algo/onco/tnsnv/DiploidModel.h"
#include "algo/onco/model/SomaticLikelihoodModel.h"
#include "algo/onco/model/SomaticStats.h"
#include "base/Error.h"
#include "base/StringUtil.h"

// Every allocation of the process: the workspace form allocates nothing per call.
#include "bench/common/count_allocations.h"

namespace {

using namespace onco;

// CPU time of the calling thread: on a shared machine, time spent waiting
// for a core does not count.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The words of a case line, read as numbers on demand.
class Words {
public:
    explicit Words(const std::string& line)
    {
        std::istringstream in(line);
        for (std::string w; in >> w;) words_.push_back(w);
    }
    bool done() const { return next_ >= words_.size(); }
    std::string word()
    {
        if (done()) throw InvalidArgument("too few values");
        return words_[next_++];
    }
    double real()
    {
        const std::string w = word();
        double v = 0;
        if (!parseDoubleStrict(w.c_str(), v)) throw InvalidArgument("not a number: " + w);
        return v;
    }
    int64_t integer()
    {
        const std::string w = word();
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(w.c_str(), &end, 10);
        if (end == w.c_str() || *end || errno) throw InvalidArgument("not an integer: " + w);
        return v;
    }
    std::vector<double> reals(uint64_t n)
    {
        std::vector<double> v(n);
        for (double& x : v) x = real();
        return v;
    }

private:
    std::vector<std::string> words_;
    size_t next_ = 0;
};

void printValues(const std::vector<double>& v)
{
    for (size_t i = 0; i < v.size(); ++i) std::printf(i ? " %.17g" : "%.17g", v[i]);
    std::printf("\n");
}

struct Tables {
    // The parameters each table was built with.
    std::vector<double> lodKey, tumorKey;
    LodPowerTable lod;
    TumorPowerTable tumor;
};

void runCase(const std::string& line, Tables& tables, SomaticFitWorkspace& ws)
{
    Words in(line);
    const std::string cmd = in.word();
    std::vector<double> out;
    if (cmd == "digamma") {
        out.push_back(digamma(in.real()));
    } else if (cmd == "odds" || cmd == "posterior") {
        const int64_t nRead = in.integer(), nAllele = in.integer();
        if (nRead < 0 || nAllele < 0 || nRead > (1 << 24) || nAllele > 64) throw InvalidArgument("bad sizes");
        if (cmd == "odds") {
            alleleLog10Odds(nRead, nAllele, in.reals(nRead * nAllele), out, ws);
        } else {
            const std::vector<double> prior = in.reals(nAllele);
            getAlleleFractionsPosterior(nRead, nAllele, in.reals(nRead * nAllele), prior, out, ws);
        }
    } else if (cmd == "lodpower") {
        const std::vector<double> key = in.reals(5);
        const int64_t depth = in.integer();
        const double f = in.real();
        if (key != tables.lodKey) {
            tables.lod.init(static_cast<int>(key[0]), key[1], key[2], key[3], key[4]);
            tables.lodKey = key;
        }
        out.push_back(tables.lod.power(static_cast<int>(depth), f));
    } else if (cmd == "tumorpower") {
        const std::vector<double> key = in.reals(6);
        const int64_t depth = in.integer();
        if (key != tables.tumorKey) {
            tables.tumor.init(static_cast<int>(key[0]), key[1], key[2], key[3], key[4], static_cast<int>(key[5]));
            tables.tumorKey = key;
        }
        out.push_back(tables.tumor.power(static_cast<int>(depth)));
    } else if (cmd == "normalpower") {
        const int64_t depth = in.integer();
        const double e = in.real(), t = in.real();
        out.push_back(normalPower(static_cast<int>(depth), e, t));
    } else if (cmd == "medianmad") {
        std::vector<uint64_t> v;
        while (!in.done()) {
            const int64_t x = in.integer();
            if (x < 0) throw InvalidArgument("negative value");
            v.push_back(static_cast<uint64_t>(x));
        }
        double median = 0, mad = 0;
        medianAndMAD(v, median, mad);
        out = {median, mad};
    } else if (cmd == "ranksum") {
        const int64_t n1 = in.integer();
        const std::vector<double> first = in.reals(n1);
        const int64_t n2 = in.integer();
        const std::vector<double> second = in.reals(n2);
        int direction = 0;
        out.push_back(somaticRankSumZ(direction, first, second));
    } else {
        throw InvalidArgument("unknown case: " + cmd);
    }
    if (!in.done()) throw InvalidArgument("too many values");
    printValues(out);
}

// log10 likelihoods of a site: most reads favour the reference, a tenth the
// first alternate allele.
std::vector<double> site(uint64_t nRead, uint64_t nAllele, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-0.5, 0.0);
    std::vector<double> m(nRead * nAllele);
    for (uint64_t r = 0; r < nRead; ++r) {
        const uint64_t favoured = r % 10 == 0 ? 1 : 0;
        for (uint64_t a = 0; a < nAllele; ++a) m[r * nAllele + a] = noise(rng) - (a == favoured ? 0.0 : 3.0);
    }
    return m;
}

double secondsPerCall(uint64_t nRead, SomaticFitWorkspace& ws, std::vector<double>& out)
{
    const std::vector<double> m = site(nRead, 3, 1);
    alleleLog10Odds(nRead, 3, m, out, ws);
    std::vector<double> batches;
    for (int b = 0; b < 9; ++b) {
        const int calls = 50;
        const double t0 = cpuSeconds();
        for (int i = 0; i < calls; ++i) alleleLog10Odds(nRead, 3, m, out, ws);
        batches.push_back((cpuSeconds() - t0) / calls);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

// Allocations of one call with a warm workspace.
uint64_t allocationsPerCall(SomaticFitWorkspace& ws)
{
    const std::vector<double> m = site(2000, 3, 2);
    std::vector<double> out;
    alleleLog10Odds(2000, 3, m, out, ws);
    const uint64_t before = gAllocations.load();
    for (int i = 0; i < 10; ++i) alleleLog10Odds(2000, 3, m, out, ws);
    return (gAllocations.load() - before) / 10;
}

int speed()
{
    SomaticFitWorkspace ws;
    std::vector<double> out;
    const double one = secondsPerCall(1000, ws, out);
    const double two = secondsPerCall(2000, ws, out);
    std::printf("alleleLog10Odds 1000 reads x 3 alleles\t%.3f ms\n", one * 1e3);
    std::printf("alleleLog10Odds 2000 reads x 3 alleles\t%.3f ms (%.2fx)\n", two * 1e3, two / one);
    std::printf("allocations per call with a workspace\t%llu\n",
                static_cast<unsigned long long>(allocationsPerCall(ws)));

    // The pileup caller's set-up: tumour power at 0.3 (errors as alternate
    // reads), strand-artifact power, the normal's and the dbSNP normal's.
    const double e = static_cast<double>(0.001f);
    std::vector<double> builds;
    TumorPowerTable tumor;
    LodPowerTable strand;
    NormalPowerTable normal, dbsnp;
    for (int i = 0; i < 5; ++i) {
        const double t0 = cpuSeconds();
        tumor.init(1024, e, 0.02, 6.3, 0.3, 1);
        strand.init(1024, e, 0.0, 2.0, 1.0);
        normal.init(1024, e, 2.2);
        dbsnp.init(1024, e, 5.5);
        builds.push_back(cpuSeconds() - t0);
    }
    std::sort(builds.begin(), builds.end());
    std::printf("four tables of 1024 depths\t%.2f ms\n", builds[builds.size() / 2] * 1e3);

    // Its whole construction: base tables, the two genotype caches (0.5 and
    // f0) and the four power tables.
    std::vector<double> setups;
    tnsnv::BaseTables tables;
    tnsnv::VarAlleleDiploidModelWithCache diploid, contamination;
    for (int i = 0; i < 5; ++i) {
        const double t0 = cpuSeconds();
        tables.init(5);
        tumor.init(1024, e, 0.02, 6.3, 0.3, 1);
        strand.init(1024, e, 0.0, 2.0, 1.0);
        normal.init(1024, e, 2.2);
        dbsnp.init(1024, e, 5.5);
        diploid.init(0.5, 0);
        contamination.init(static_cast<double>(0.02f), 0);
        setups.push_back(cpuSeconds() - t0);
    }
    std::sort(setups.begin(), setups.end());
    std::printf("TNsnv tables, caches and power tables\t%.2f ms\n", setups[setups.size() / 2] * 1e3);

    auto timeIt = [](const char* what, auto&& f) {
        double v = 0;
        const double t0 = cpuSeconds();
        for (int i = 0; i < 5; ++i) v = f();
        const double s = (cpuSeconds() - t0) / 5;
        std::printf("%s at depth 5000\t%.3f ms (power %.6g)\n", what, s * 1e3, v);
    };
    timeIt("TumorPowerTable lookup", [&] { return tumor.power(5000); });
    timeIt("LodPowerTable lookup (f 0.1)", [&] { return strand.power(5000, 0.1); });
    timeIt("NormalPowerTable lookup", [&] { return normal.power(5000); });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--speed") == 0) return speed();
    if (argc > 1 && std::strcmp(argv[1], "--check-alloc") == 0) {
        SomaticFitWorkspace ws;
        const uint64_t n = allocationsPerCall(ws);
        std::printf("allocations per call with a workspace: %llu\n", static_cast<unsigned long long>(n));
        return n == 0 ? 0 : 1;
    }
    Tables tables;
    SomaticFitWorkspace ws;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        try {
            runCase(line, tables, ws);
        } catch (const Exception& e) {
            std::printf("error: %s\n", e.what());
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
