/*
 * Scores a tumour site under twelve states and moves the per-context priors between memory and the
 * prior table. The priors come from learning or from readPriorTable. statePosteriors adds a
 * context's log priors to two log-likelihood terms, taken from the distributions initDistributions
 * builds, and posteriors turns the sums into probabilities. State order links the vectors, the
 * distributions and the table columns, so they must change together. Learning leaves only the 32
 * canonical contexts in the priors, while a table read holds all 64 because writePriorTable
 * derives the other strand's rows.
 */
#include "algo/onco/orientation/OrientationBiasModel.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/onco/orientation/OrientationContexts.h"
#include "base/Error.h"
#include "base/FileLines.h"
#include "base/LogSpace.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/OutputStream.h"

namespace {

// Turns natural logs into log10, the scale normalizeFromLog10 works on: ln 0.1 = -2.3026 becomes
// -1.
constexpr double kLog10E = 0.4342944819032518;
// A state never scored: practically impossible without -infinity arithmetic.
constexpr double kUnset = -1000000;

// Two key columns, the twelve states in StateVector order, then two counts. readPriorTable
// recognises this row by the word "context" and takes the priors by position, so reordering the
// names here would not reorder what is read.
const char* kHeaderLine = "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\t"
                          "germline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n";

// The priors of a canonical context seen from its reverse complement: the
// artifact of alt X in one orientation is the artifact of the complement
// of X in the other; the genotypes stay.
OrientationBiasModel::StateVector otherStrand(const OrientationBiasModel::StateVector& p)
{
    OrientationBiasModel::StateVector out = p;
    for (int b = 0; b < 4; ++b) {
        // Worked case: f1r2_a (0) takes f2r1_t (4 + 3 = 7), and f2r1_a (4) takes f1r2_t (3).
        // Applying the function twice gives the first vector back.
        const int complement = 3 - b; // A<->T, C<->G in A, C, G, T order
        out[b] = p[4 + complement];
        out[4 + b] = p[complement];
    }
    return out;
}

int siteCount(const OrientationBiasModel::CountMap& counts, const std::string& context)
{
    auto it = counts.find(context);
    return it == counts.end() ? 0 : it->second;
}

} // namespace

const std::array<const char*, OrientationBiasModel::kStates>& OrientationBiasModel::stateNames()
{
    static const std::array<const char*, kStates> names = {
        "f1r2_a", "f1r2_c", "f1r2_g", "f1r2_t", "f2r1_a", "f2r1_c",
        "f2r1_g", "f2r1_t", "hom_ref", "germline_het", "somatic_het", "hom_var"};
    return names;
}

// The codes for A, C, G and T equal those of baseIndexOf, which lets posteriors compare an alt
// state with a reference index. Unlike baseIndexOf, lower case is not accepted here.
int OrientationBiasModel::f1r2State(char base)
{
    switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return kNoState;
    }
}

int OrientationBiasModel::f2r1State(char base)
{
    const int s = f1r2State(base);
    // kNoState is passed on unshifted so that callers can still test for it; 'G' gives 2 + 4 = 6.
    return s == kNoState ? kNoState : s + 4;
}

void OrientationBiasModel::initDistributions()
{
    // Changing a hyper-parameter after the first call therefore has no effect on the
    // distributions.
    if (!altFraction.empty()) return;
    // Every site of every pass is scored: the usual depths are tabled.
    constexpr int kTable = 1024;
    const BetaBinomial artifactAlt(artifactAltAlpha, artifactAltBeta, kTable);
    const BetaBinomial f1r2Major(artifactF1R2Major, artifactF1R2Minor, kTable);
    const BetaBinomial f1r2Minor(artifactF1R2Minor, artifactF1R2Major, kTable);
    // The order of the appends is the state index: 0 to 7 artifacts, then hom_ref, germline_het,
    // somatic_het and hom_var. For F1R2 artifacts the major shape comes first, so with 100 and 1
    // about 99% of the alt reads are expected in F1R2; for F2R1 artifacts about 1%.
    for (int s = 0; s < 8; ++s) {
        altFraction.push_back(artifactAlt);
        f1r2Fraction.push_back(s < 4 ? f1r2Major : f1r2Minor);
    }
    altFraction.emplace_back(refAltAlpha, refAltBeta, kTable);
    altFraction.emplace_back(germlineHetShape, germlineHetShape, kTable);
    altFraction.emplace_back(somaticAlpha, somaticBeta, kTable);
    // The hom_ref shapes swapped: the expected alt fraction goes from 3/10003, about 0.0003, to
    // about 0.9997.
    altFraction.emplace_back(refAltBeta, refAltAlpha, kTable);
    const BetaBinomial balanced(balancedF1R2Shape, balancedF1R2Shape, kTable);
    for (int s = kHomRef; s <= kHomVar; ++s) f1r2Fraction.push_back(balanced);
}

void OrientationBiasModel::initPriors()
{
    const double logTenth = std::log(0.1);
    for (const std::string& c : contexts) {
        const int r = baseIndexOf(c.size() > 1 ? c[1] : 'X');
        StateVector p;
        StateVector logP;
        for (int s = 0; s < kStates; ++s) {
            // For context ACG r is 1, so states 1 and 5 get 0 and the other ten get 0.1, which
            // sums to 1. An alt equal to the reference base is no artifact.
            const bool refState = s == r || s == r + 4;
            p[static_cast<size_t>(s)] = refState ? 0.0 : 0.1;
            logP[static_cast<size_t>(s)] = refState ? kUnset : logTenth;
        }
        pseudoCountPriors[c] = p;
        priors[c] = p;
        logPriors[c] = logP;
    }
}

void OrientationBiasModel::setPriors(const std::string& context, const StateVector& p)
{
    StateVector logP;
    for (size_t s = 0; s < p.size(); ++s) logP[s] = std::log(p[s]);
    priors[context] = p;
    logPriors[context] = logP;
}

// Adds the three natural-log terms per state, converts to log10 and normalises. Only the genotypes
// and the alt base's own two artifact states are scored; the rest stay at kUnset. For reference C
// and alt T that means states 3, 7 and 8 to 11.
OrientationBiasModel::StateVector OrientationBiasModel::posteriors(const StateVector& L, const StateVector& a,
                                                                   const StateVector& b, int k, int r,
                                                                   bool excludeHomRef)
{
    StateVector score;
    score.fill(kUnset);
    auto stateScore = [&](int s) {
        const auto i = static_cast<size_t>(s);
        return L[i] + a[i] + b[i];
    };
    // The kNoState test also guards the indexing: 13 lies beyond the twelve entries.
    if (k != r && k != kNoState) {
        score[static_cast<size_t>(k)] = stateScore(k);
        score[static_cast<size_t>(k + 4)] = stateScore(k + 4);
    }
    for (int s = kHomRef; s <= kHomVar; ++s) score[static_cast<size_t>(s)] = stateScore(s);
    for (double& v : score) v *= kLog10E;
    // Set after the scaling and before the normalisation, so hom_ref gets no weight and the other
    // states share the full probability.
    if (excludeHomRef) score[kHomRef] = -std::numeric_limits<double>::infinity();
    normalizeFromLog10(score.data(), score.data() + score.size());
    return score;
}

// initDistributions must have run before this call, since reading a prior table does not build the
// distributions. The context is looked up exactly as given, without folding it to its canonical
// form.
OrientationBiasModel::StateVector OrientationBiasModel::statePosteriors(std::string_view context, char altBase,
                                                                        int altCount, int altF1R2Count, int depth,
                                                                        bool excludeHomRef) const
{
    const int r = context.size() > 1 ? baseIndexOf(context[1]) : kNoBase;
    // Only an upper-case A, C, G or T has artifact states ('a' has none).
    const int k = f1r2State(altBase);
    auto it = logPriors.find(context);
    if (it == logPriors.end()) throw RuntimeError("Un-recognized reference encountered.");
    StateVector a{};
    StateVector b{};
    auto fill = [&](int s) {
        const auto i = static_cast<size_t>(s);
        a[i] = altFraction[i].logProbability(depth, altCount);
        b[i] = f1r2Fraction[i].logProbability(altCount, altF1R2Count);
    };
    // Must pick the same states as posteriors does. The others keep 0 in both terms and are never
    // read there, which saves their evaluation.
    if (k != r && k != kNoState) {
        fill(k);
        fill(k + 4);
    }
    for (int s = kHomRef; s <= kHomVar; ++s) fill(s);
    return posteriors(it->second, a, b, k, r, excludeHomRef);
}

// Replaces the priors while reading, so a throw can leave them empty or partly filled; the model
// is usable only after a normal return.
void OrientationBiasModel::readPriorTable(const std::string& path, const std::string& tumorSample)
{
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    // Emptied before any row is read, so that the repeated-context test below sees only rows of
    // this file.
    priors.clear();
    logPriors.clear();
    if (!f) throw InvalidArgument("Cannot open orientation bias prior table file " + path + ", " + std::strerror(errno));
    FileLines in(f);
    std::string line;
    bool metadata = false;
    bool any = false;
    std::vector<std::string> fields;
    while (in.next(line)) {
        any = true;
        if (!line.empty() && line[0] == '#') {
            metadata = true;
            // Each '#' line holding the tag is checked, not just the first. In
            // "#<METADATA>SAMPLE=T1" the tag is found at 11 and the name starts at 11 + 7 = 18.
            const size_t at = line.find("SAMPLE=");
            // The text to the end of the line must be the sample: a carriage
            // return left by another system makes it differ.
            if (at != std::string::npos && line.compare(at + 7, std::string::npos, tumorSample) != 0)
                throw InvalidArgument("Sample name in orientation bias prior table file " + path +
                                      " does not match tumor sample name. Line " + std::to_string(in.number()) +
                                      " names " + quotedForMessage(line.substr(at + 7)) + ", the tumor sample is " +
                                      quotedForMessage(tumorSample));
            continue;
        }
        // Skips the column header and lines without a tab, blank ones included.
        if (line.find("context") != std::string::npos || line.find('\t') == std::string::npos) continue;
        fields.clear();
        split(line.c_str(), "\t", fields);
        // Fourteen fields are needed: context, reverse complement and twelve priors. The two site
        // counts that writePriorTable adds after them are neither required nor read.
        if (fields.size() < 2 + kStates)
            throw InvalidArgument("Incomplete line in orientation bias prior table file " + path + ": line " +
                                  std::to_string(in.number()) + " holds " +
                                  std::to_string(fields.size() - 2) + " of the " +
                                  std::to_string(kStates) + " priors after its context and reverse complement");
        StateVector p;
        for (size_t s = 0; s < p.size(); ++s) {
            const std::string& text = fields[2 + s];
            double v = 0;
            if (!parseDoubleStrict(text.c_str(), v) || v < 0 || v > 1)
                throw InvalidArgument("Invalid value \"" + text + "\" at line " + std::to_string(in.number()) +
                                      " of orientation bias prior table file " + path + ": not a probability");
            // The sum of a row is not checked. Values written with %g keep six significant digits
            // and may miss 1 slightly; posteriors normalises its scores anyway.
            p[s] = v;
        }
        // A table holds each context once: a cut or doubled table would
        // leave contexts unscored, or score them by the wrong row.
        if (!canonicalContext().count(fields[0]))
            throw InvalidArgument("Unknown context " + fields[0] + " at line " + std::to_string(in.number()) +
                                  " of orientation bias prior table file " + path);
        if (priors.count(fields[0]))
            throw InvalidArgument("Repeated context " + fields[0] + " at line " + std::to_string(in.number()) +
                                  " of orientation bias prior table file " + path);
        setPriors(fields[0], p);
    }
    // Tested before the search for missing contexts, so that a read error is reported as such and
    // not as an incomplete table.
    if (in.failed()) {
        const int err = errno ? errno : EIO;
        throw RuntimeError("Failed to read file " + path + ", " + std::strerror(err));
    }
    if (!any || !metadata) throw RuntimeError("Empty orientation bias prior table file " + path);
    // Unknown and repeated contexts were refused above, so the size of the map gives the exact
    // number of absent rows.
    for (const std::string& c : allContexts())
        if (!priors.count(c))
            throw InvalidArgument("Missing context " + c + " in orientation bias prior table file " + path + ": " +
                                  std::to_string(allContexts().size() - priors.size()) + " of the " +
                                  std::to_string(allContexts().size()) + " rows are absent");
    if (const int err = in.close())
        throw RuntimeError(format_message("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
    noteInputFile(path.c_str());
}

void OrientationBiasModel::writePriorTable(const std::string& path, const std::string& sampleName,
                                           const std::string& algoName) const
{
    // Every row needs its canonical context's priors: refuse before a
    // file exists rather than write a table that cannot be read back.
    for (const std::string& c : canonicalContexts())
        if (priors.find(c) == priors.end())
            throw RuntimeError(algoName + ": no orientation priors for context " + c);

    AtomicOutput out;
    int err = 0;
    FILE* f = openOutputStream(out, path, "w", err);
    if (!f) throw InvalidArgument(algoName + ": cannot open file " + path + ", " + std::strerror(err));
    bool ok = std::fprintf(f, "#<METADATA>SAMPLE=%s\n", sampleName.c_str()) >= 0;
    ok = ok && std::fputs(kHeaderLine, f) >= 0;
    const auto& canonical = canonicalContext();
    for (const std::string& c : allContexts()) {
        if (!ok) break;
        // Both rows of a strand pair use the canonical key, for the priors and for the counts.
        // They print the same counts, so adding up a count column over the 64 rows counts each
        // site twice.
        const std::string& k = canonical.find(c)->second;
        const StateVector& p = priors.find(k)->second;
        const StateVector row = k == c ? p : otherStrand(p);
        ok = std::fprintf(f, "%s\t%s", c.c_str(), reverseComplement(c).c_str()) >= 0;
        for (double v : row) ok = ok && std::fprintf(f, "\t%g", v) >= 0;
        ok = ok && std::fprintf(f, "\t%d\t%d\n", siteCount(totalSiteCounts, k), siteCount(altSiteCounts, k)) >= 0;
    }
    ok = ok && std::fflush(f) == 0 && std::ferror(f) == 0;
    // The error number is taken before fclose can change it, and a close failure is recorded only
    // if no write failed earlier.
    err = ok ? 0 : (errno ? errno : EIO);
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno ? errno : EIO;
    }
    // The hidden file goes with `out`: a short table never takes the name.
    if (!ok) throw RuntimeError(format_message("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
    // Committed only after the stream was flushed, checked and closed.
    out.commit();
}
