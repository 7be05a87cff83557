/*
 * Ties a read model to the engines that do the arithmetic, and fills the matrix of log10
 * likelihoods of reads against haplotypes. The constructors pick the model, engines are looked up
 * by name in a table, and each thread holds its own: a main engine and, when that one is single
 * precision, normally a double one for rescoring. To score a read, the model loads its parameters
 * into the engine, the engine takes the haplotypes in sorted order, and the model then caps the
 * finished row. An engine must be initialized and loaded with the read before it scores.
 */
#include "algo/align/pairhmm/PairHMM.h"

#include "algo/align/pairhmm/PairHMMEngine.h"
#include "algo/align/pairhmm/PairHMMModel.h"
#include "algo/align/pairhmm/pairhmm_internal.h"
#include "base/Error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace phmm_internal;

PairHMM::PairHMM(int pcrIndelModel) : model_(std::make_unique<HaploModel>(pcrIndelModel)) {}

// The table file is read here, so an unreadable or damaged file throws from the constructor.
PairHMM::PairHMM(const std::string& indelTablePath)
    : model_(std::make_unique<HaploModel>(std::make_unique<IndelQualCalTable>(indelTablePath)))
{
}

PairHMM::PairHMM(int pcrIndelModel, int normalSample)
    : model_(std::make_unique<TumorNormalModel>(pcrIndelModel, normalSample))
{
}

PairHMM::PairHMM(const std::string& indelTablePath, int normalSample)
    : model_(std::make_unique<TumorNormalModel>(indelTablePath, normalSample))
{
}

PairHMM::PairHMM(IndelGapQuals gaps) : model_(std::make_unique<IndelModel>(gaps.open, gaps.cont))
{
}

PairHMM::~PairHMM() = default;

bool PairHMM::setParams(const std::map<std::string, double>& params)
{
    return model_->setParams(params);
}

bool PairHMM::knowsParam(std::string_view key) const { return model_->knowsParam(key); }

// ---------------------------------------------------------------------------
// Engines

namespace {

struct EngineEntry {
    const char* name;
    PairHMM::Engine* (*make)();
};

template <typename E>
PairHMM::Engine* makeScalar()
{
    return new E();
}

PairHMM::Engine* checked(void (*require)(), PairHMM::Engine* (*make)())
{
    require();  // before any instruction of that set runs
    return make();
}

// Each name starting with f has a partner that differs only in a leading d. initEngines derives
// the double engine's name that way, so a new single-precision entry needs its double one too.
const EngineEntry kEngines[] = {
    {"drh", makeScalar<EngineRH<double>>},
    {"frh", makeScalar<EngineRH<float>>},
    {"dhr", makeScalar<EngineHR<double>>},
    {"fhr", makeScalar<EngineHR<float>>},
    {"drhsse", [] { return checked(requireSSE41, newEngineRHSSEd); }},
    {"frhsse", [] { return checked(requireSSE41, newEngineRHSSEf); }},
    {"dhrsse", [] { return checked(requireSSE41, newEngineHRSSEd); }},
    {"fhrsse", [] { return checked(requireSSE41, newEngineHRSSEf); }},
    {"drhavx", [] { return checked(requireAVX, newEngineRHAVXd); }},
    {"frhavx", [] { return checked(requireAVX, newEngineRHAVXf); }},
    {"dhravx", [] { return checked(requireAVX, newEngineHRAVXd); }},
    {"fhravx", [] { return checked(requireAVX, newEngineHRAVXf); }},
};

// One pair per thread, deleted when the thread ends (double first).
struct ThreadEngines {
    std::unique_ptr<PairHMM::Engine> single;
    std::unique_ptr<PairHMM::Engine> dbl;
    ~ThreadEngines()
    {
        dbl.reset();
        single.reset();
    }
};

// Engines keep their matrices and the last haplotype between calls, so two threads must not share
// one.
ThreadEngines& threadEngines()
{
    thread_local ThreadEngines t;
    return t;
}

std::string validNames()
{
    std::string s;
    for (const auto& e : kEngines) {
        if (!s.empty())
            s += ", ";
        s += e.name;
    }
    return s;
}

// createEngine, but a name outside the table is an error naming it.
std::unique_ptr<PairHMM::Engine> makeNamed(const std::string& name)
{
    std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(name.c_str()));
    if (!e)
        throw RuntimeError("Unknown pair-HMM engine \"" + name +
                           "\" in the environment variable phmm; valid names are " +
                           validNames());
    return e;
}

}  // namespace

// The caller owns the result. A null or unknown name gives null, but a known name whose
// instruction set the processor lacks throws from checked().
PairHMM::Engine* PairHMM::createEngine(const char* name)
{
    if (!name)
        return nullptr;
    for (const auto& e : kEngines)
        if (std::strcmp(e.name, name) == 0) {
            Engine* engine = e.make();
            engine->name_ = e.name;
            return engine;
        }
    return nullptr;
}

const std::vector<std::string>& PairHMM::engineNames()
{
    // Built on the first call; the language makes this initialization happen once even when
    // threads race for it.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& e : kEngines)
            v.emplace_back(e.name);
        return v;
    }();
    return names;
}

const char* PairHMM::processorEngineName()
{
    return engineNameFor(readCpuFeatures());
}

void PairHMM::initEngines()
{
    ThreadEngines& t = threadEngines();
    // Only the main engine is tested: a thread that holds just a double engine gets both slots
    // replaced.
    if (t.single)
        return;
    const char* env = std::getenv("phmm");
    const std::string name = env ? env : processorEngineName();
    // Build both before installing either, so a failure leaves the thread as it was.
    auto single = makeNamed(name);
    std::unique_ptr<Engine> dbl;
    // "fhravx" becomes 'd' + "hravx" = "dhravx". A double main engine gets no partner, so its low
    // scores are not recomputed.
    if (name[0] != 'd')
        dbl = makeNamed('d' + name.substr(1));
    t.single = std::move(single);
    t.dbl = std::move(dbl);
}

PairHMM::Engine* PairHMM::threadFloatEngine() { return threadEngines().single.get(); }
PairHMM::Engine* PairHMM::threadDoubleEngine() { return threadEngines().dbl.get(); }

void PairHMM::setThreadEngines(Engine* floatEngine, Engine* doubleEngine)
{
    ThreadEngines& t = threadEngines();
    // reset deletes the engine held before, so pointers obtained earlier from threadFloatEngine or
    // threadDoubleEngine dangle after this call.
    t.dbl.reset(doubleEngine);
    t.single.reset(floatEngine);
}

// ---------------------------------------------------------------------------
// Scoring

uint64_t computeLikelihoods(const PairHMM* hmm, const std::vector<HmmRead>& reads,
                        const std::vector<Allele>& alleles, double* lk, unsigned first,
                        unsigned last, int debug)
{
    const PairHMM::Model& model = hmm->model();
    const int nAlleles = int(alleles.size());
    int maxHapLen = 0, refIndex = -1;
    for (int a = 0; a < nAlleles; ++a) {
        if (alleles[a].length <= 0)
            throw InvalidArgument("pair-HMM: haplotype " + std::to_string(a) + " is empty");
        maxHapLen = std::max(maxHapLen, alleles[a].length);
        // refIndex stays -1 when no haplotype is flagged; with several, the last one wins.
        if (alleles[a].isRef)
            refIndex = a;
    }
    int maxReadLen = 0;
    for (unsigned j = first; j < last; ++j)
        maxReadLen = std::max(maxReadLen, reads[j].length);

    // Lexicographic order, so consecutive haplotypes share prefixes.
    thread_local std::vector<int> order;
    order.resize(size_t(nAlleles));
    for (int a = 0; a < nAlleles; ++a)
        order[a] = a;
    std::sort(order.begin(), order.end(), [&](int x, int y) {
        const Allele &ax = alleles[x], &ay = alleles[y];
        const int n = std::min(ax.length, ay.length);
        // ACGA sorts before ACGT, leaving three leading bases whose columns the engine can reuse.
        // When one haplotype is a prefix of the other, the shorter goes first.
        const int c = std::memcmp(ax.bases, ay.bases, size_t(n));
        return c != 0 ? c < 0 : ax.length < ay.length;
    });

    if (!PairHMM::threadFloatEngine())
        PairHMM::initEngines();
    PairHMM::Engine& single = *PairHMM::threadFloatEngine();
    PairHMM::Engine* dbl = PairHMM::threadDoubleEngine();
    // Sizes cover the longest read of the range and the longest haplotype, so the main engine is
    // laid out once for all pairs.
    const int workspace = model.workspaceSize(maxReadLen);
    single.initialize(maxReadLen, maxHapLen, workspace);
    // The loop below would read row[0] and divide by nAlleles, neither of which works with no
    // haplotypes.
    if (nAlleles == 0)
        return 0;  // rows without entries
    uint64_t hapBases = 0;
    for (const Allele& a : alleles)
        hapBases += uint64_t(a.length);
    uint64_t cells = 0;

    for (unsigned j = first; j < last; ++j) {
        double* row = lk + size_t(j) * nAlleles;
        if (std::isnan(row[0]))
            continue;
        const HmmRead& read = reads[j];
        // With debug = 8 and 3 haplotypes the index is 7: row 7 / 3 = 2, haplotype 7 - 2 * 3 = 1.
        // The trace flag is set for the whole of row 2, while the sequence is printed for
        // haplotype 1 alone.
        const bool trace = debug <= 0 ? debug < 0 : unsigned(debug - 1) / unsigned(nAlleles) == j;
        const int R = read.length;
        if (R == 0) {
            // No bases, no evidence: every haplotype explains it equally.
            for (int a = 0; a < nAlleles; ++a)
                row[a] = 0.0;
            model.capLikelihoods(read, row, nAlleles, refIndex);
            continue;
        }
        model.loadRead(read, single, trace);
        // Counts R times the summed haplotype lengths, including columns the engine takes from its
        // cache.
        cells += uint64_t(R) * hapBases;
        for (int a : order) {
            const Allele& h = alleles[a];
            if (debug < 0 || (debug > 0 && size_t(debug - 1) == size_t(j) * nAlleles + a)) {
                std::fprintf(stderr, "%s\t", h.isRef ? "REF" : "HAP");
                std::fwrite(h.bases, 1, size_t(h.length), stderr);
                std::fputc('\n', stderr);
            }
            double v = single.computeLikelihood(R, read.bases, h.length, h.bases, trace);
            // The engine has already subtracted the log10 of its scale, about 36.12, so a score of
            // -64.12 stands for a scaled value near 1e-28. Much further down, float terms approach
            // their smallest normal value of about 1e-38 and get lost, hence the second pass in
            // double.
            if (v < kPairHMMRescoreThreshold && dbl) {
                dbl->initialize(maxReadLen, maxHapLen, workspace);
                // initialize lays the storage out afresh, so the read has to be loaded again for
                // each rescored pair.
                model.loadRead(read, *dbl, trace);
                v = dbl->computeLikelihood(R, read.bases, h.length, h.bases, trace);
            }
            // a is the caller's index, so the sorted scoring order does not show in the matrix.
            row[a] = v;
        }
        // Runs after the loop because it is handed the scores of all haplotypes together.
        model.capLikelihoods(read, row, nAlleles, refIndex);
    }
    return cells;
}
