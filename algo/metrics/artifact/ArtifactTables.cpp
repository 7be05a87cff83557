// Rates, Q-scores, worst contexts, substitution and oxidation rows of the
// sequencing-artifact metrics, and the lines of their six tables.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "algo/metrics/artifact/ArtifactMetrics.h"

namespace {

// Indexed by base code; the order makes kLetter[3 - i] the complement of kLetter[i].
constexpr char kLetter[] = "ACGT";

// The rate must be positive, which the floor in computeRowRates() ensures. The result is a whole
// number: 0.001 gives 30 and the floor of 1e-10 gives 100.
double qscore(double rate)
{
    // A rate of 1 scores 0, not -0.
    return std::round(-10.0 * std::log10(rate)) + 0.0;
}

void appendInt(std::string& out, int64_t v)
{
    // The longest 64-bit value takes 20 characters with its sign; to_chars writes no terminator,
    // so the end comes from r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Six decimals of the value rounded to a millionth in single precision.
void appendRate(std::string& out, double v)
{
    // A float holds whole numbers exactly up to 2^24, so rates up to 1 keep their millionth steps.
    // The floor rate of 1e-10 becomes 0.0001 millionths, rounds to 0 and prints as 0.000000,
    // although its Q-score prints as 100.
    const double rounded = static_cast<double>(std::round(static_cast<float>(v * 1000000.0))) / 1000000.0;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

// Q-scores of the summary tables: six significant digits.
void appendSummaryQ(std::string& out, double q)
{
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%g", q);
    out.append(buf, static_cast<size_t>(n));
}

// Leaves a tab behind every cell, including the last of a line; endLine() relies on that.
void cell(std::string& out, std::string_view text)
{
    out.append(text);
    out.push_back('\t');
}

// Overwrites the tab left by the last cell, so out must not be empty and must end in that tab.
void endLine(std::string& out)
{
    out.back() = '\n';
}

// Index and Q-score of the first aggregate with the lowest Q-score.
std::pair<uint32_t, double> worstContext(const std::vector<ArtifactCounts>& rows, bool preAdapter)
{
    uint32_t worst = 0;
    double worstQ = 0;
    for (uint32_t i = 0; i < rows.size(); ++i) {
        // The rates come from the summed counts of an aggregate, not from averaging the rates of
        // its contexts, so contexts with more bases weigh more.
        const ContextRates r = computeRowRates(rows[i]);
        const double q = preAdapter ? r.preQ : r.baitQ;
        // The first entry is taken whatever its score, so the initial 0 is not compared. The
        // strict comparison then keeps the lowest index on ties.
        if (i == 0 || q < worstQ) worst = i, worstQ = q;
    }
    return {worst, worstQ};
}

} // namespace

CountRows::CountRows(size_t n) : size_(n)
{
    static_assert(std::is_trivially_copyable_v<ArtifactCounts>);
    if (n == 0) return;
    // Zero bytes are valid zero counts for the integer fields, so no constructor pass is needed;
    // such a pass would write to every page and lose the benefit of calloc.
    rows_.reset(static_cast<ArtifactCounts*>(std::calloc(n, sizeof(ArtifactCounts))));
    if (!rows_) throw std::bad_alloc();
}

// Memory from calloc has to go back through free; the default deleter of unique_ptr would use
// delete.
void CountRows::Free::operator()(ArtifactCounts* p) const
{
    std::free(p);
}

// The shifts are 32-bit, so 4k must stay below 32. At k = 7 the table has 12 * 16^7 = 3221225472
// rows, which still fits in uint32_t.
ContextGeometry::ContextGeometry(int32_t k)
    : k(k), leading(1u << (2 * k)), contexts(1u << (4 * k))
{
}

uint32_t ContextGeometry::reverseComplement(uint32_t x) const
{
    uint32_t out = 0;
    // Takes bases from the last to the first and appends the complement of each, which reverses
    // the order. With k = 1, x = 1 (A before, C after) becomes 2 * 4 + 3 = 11 (G before, T after).
    // The centre is not part of x, so callers complement it themselves. Applying the function
    // twice gives x back.
    for (int32_t i = 0; i < 2 * k; ++i, x >>= 2) out = out << 2 | (3 - (x & 3));
    return out;
}

std::string ContextGeometry::kmer(uint32_t j) const
{
    std::string s(static_cast<size_t>(k), 'A');
    // The lowest base-4 digit is the last letter, so the string is filled from the right; with k =
    // 2, j = 1 gives AC.
    for (int32_t i = k - 1; i >= 0; --i, j >>= 2) s[static_cast<size_t>(i)] = kLetter[j & 3];
    return s;
}

std::string ContextGeometry::text(uint32_t x, char centre) const
{
    // The high k digits of x are the leading bases and the low k digits the trailing ones. With k
    // = 1, x = 7 and centre C, 7 / 4 = 1 and 7 % 4 = 3 give CCT.
    return kmer(x / leading) + centre + kmer(x % leading);
}

ContextRates computeRowRates(const ArtifactCounts& c)
{
    constexpr double floor = ContextRates::kRateFloor;
    ContextRates r;
    const int64_t total = c.proRef + c.proAlt + c.conRef + c.conAlt;
    if (total > 0) {
        // Subtracting CON from PRO cancels errors that occur equally in both orientations. PRO 900
        // ref and 60 alt with CON 1030 ref and 10 alt give 50 / 2000 = 0.025, a Q-score of 16. A
        // negative difference falls back to the floor, as does a row without bases.
        const double rate = static_cast<double>(c.proAlt - c.conAlt) / static_cast<double>(total);
        r.preRate = rate > floor ? rate : floor;
    }
    r.preQ = qscore(r.preRate);
    // Each strand has its own denominator, so unequal coverage of the strands does not by itself
    // create a bias. A strand without bases gets the floor.
    auto strandRate = [&](int64_t ref, int64_t alt) {
        if (ref + alt <= 0) return floor;
        const double q = static_cast<double>(alt) / static_cast<double>(ref + alt);
        return q > floor ? q : floor;
    };
    r.fwdRate = strandRate(c.fwdRef, c.fwdAlt);
    r.revRate = strandRate(c.revRef, c.revAlt);
    // Only an excess on the forward strand counts as bias: rates of 0.02 and 0.005 give 0.015 and
    // a Q-score of 18. The opposite excess appears in the row of the complementary substitution,
    // whose views are swapped.
    const double bias = r.fwdRate - r.revRate;
    r.baitRate = bias > floor ? bias : floor;
    r.baitQ = qscore(r.baitRate);
    return r;
}

const char* artifactName(char ref, char alt, bool preAdapter)
{
    // The same substitution can carry a different name in each table: G>T is OxoG before the
    // adapter step and Gref for bait bias.
    if (preAdapter) {
        if (ref == 'G' && alt == 'T') return "OxoG";
        if (ref == 'C' && alt == 'T') return "Deamination";
    } else {
        if (ref == 'G' && alt == 'T') return "Gref";
        if (ref == 'C' && alt == 'A') return "Cref";
    }
    return "NA";
}

// Turns the merged counts into summary, substitution and oxidation rows in one pass over the 12
// substitutions. Earlier results are discarded first, so it can run again after the counts change.
// It has to run before the summary, error and oxidation tables are formatted; the detail tables
// need only the counts.
void deriveLibraryTable(LibraryArtifactTable& t)
{
    const ContextGeometry& g = t.geometry;
    const uint32_t E = g.contexts, L = g.leading;
    const std::string none(static_cast<size_t>(g.k), 'N');
    t.summary.clear();
    t.substitutions.clear();
    t.oxidation.assign(E, OxidationRow());
    std::vector<ArtifactCounts> pre(L), post(L);
    for (uint32_t group = 0; group < 12; ++group) {
        // Groups follow the row layout, three per reference base. Group 8 is r = 2 with slot 2,
        // hence G>T; group 3 is r = 1 with slot 0, hence C>A.
        const uint32_t r = group / 3, alt = ContextGeometry::altOfSlot(r, group % 3);
        const char refLetter = kLetter[r], altLetter = kLetter[alt];
        const bool oxoG = refLetter == 'G' && altLetter == 'T', cRef = refLetter == 'C' && altLetter == 'A';
        ArtifactCounts total;
        // The aggregates are shared by all groups and must be emptied for each, or one
        // substitution's counts would leak into the next.
        std::fill(pre.begin(), pre.end(), ArtifactCounts());
        std::fill(post.begin(), post.end(), ArtifactCounts());
        uint32_t worstPre = 0, worstBait = 0;
        double worstPreQ = 0, worstBaitQ = 0;
        for (uint32_t x = 0; x < E; ++x) {
            const ArtifactCounts& c = t.counts[group * E + x];
            const ContextRates rates = computeRowRates(c);
            // The lowest context wins ties.
            if (x == 0 || rates.preQ < worstPreQ) worstPre = x, worstPreQ = rates.preQ;
            if (x == 0 || rates.baitQ < worstBaitQ) worstBait = x, worstBaitQ = rates.baitQ;
            total.add(c);
            // Each context goes into one leading and one trailing aggregate: with k = 1, x = 7 is
            // added to pre[1] and post[3].
            pre[x / L].add(c);
            post[x % L].add(c);
            // Each C-centred key joins the G>T row of its reverse complement
            // with the C>A row of the key itself.
            if (oxoG) {
                // Reverse complementing maps contexts one to one, so each oxidation row is filled
                // once from here and once from the C>A branch. The branches write different
                // fields, so their order does not matter.
                OxidationRow& o = t.oxidation[g.reverseComplement(x)];
                o.totalBases = c.proRef + c.proAlt + c.conRef + c.conAlt;
                o.refNonOxo = c.conRef;
                o.refOxo = c.proRef;
                o.refTotal = c.proRef + c.conRef;
                o.altNonOxo = c.conAlt;
                o.altOxo = c.proAlt;
                o.oxidationRate = rates.preRate;
                o.oxidationQ = rates.preQ;
                o.gRefOxoRate = rates.baitRate;
                o.gRefOxoQ = rates.baitQ;
            } else if (cRef) {
                OxidationRow& o = t.oxidation[x];
                o.cRefRef = c.fwdRef;
                o.gRefRef = c.revRef;
                o.cRefAlt = c.fwdAlt;
                o.gRefAlt = c.revAlt;
                o.cRefOxoRate = rates.baitRate;
                o.cRefOxoQ = rates.baitQ;
            }
        }
        const ContextRates totalRates = computeRowRates(total);
        ArtifactSummaryRow row;
        row.ref = refLetter;
        row.alt = altLetter;
        // Reads pre, post and totalRates of the current group, so it must run after the context
        // loop and before the next group empties the aggregates.
        auto part = [&](bool preAdapter, uint32_t worstX, double worstQ) {
            ArtifactSummaryPart p;
            p.totalQ = preAdapter ? totalRates.preQ : totalRates.baitQ;
            p.worst = g.text(worstX, refLetter);
            p.worstQ = worstQ;
            const auto [lead, leadQ] = worstContext(pre, preAdapter);
            // The side that was summed over is shown as N. With k = 1, leading C and reference G
            // give CGN, while trailing C gives NGC.
            p.worstLeading = g.kmer(lead) + refLetter + none;
            p.worstLeadingQ = leadQ;
            const auto [trail, trailQ] = worstContext(post, preAdapter);
            p.worstTrailing = none + refLetter + g.kmer(trail);
            p.worstTrailingQ = trailQ;
            p.artifact = artifactName(refLetter, altLetter, preAdapter);
            return p;
        };
        row.preAdapter = part(true, worstPre, worstPreQ);
        row.baitBias = part(false, worstBait, worstBaitQ);
        t.summary.push_back(std::move(row));
        // Rate and substitution text stay unset here, because they are worked out only when the
        // row is paired with its complement in formatArtifactLines().
        SubstitutionRow sub;
        sub.ref = refLetter;
        sub.alt = altLetter;
        sub.refCount = total.proRef + total.conRef;
        sub.altCount = total.proAlt + total.conAlt;
        t.substitutions.push_back(std::move(sub));
    }
}

// Indexed by ArtifactTable, so the entries must keep the order of that enum, as must the headers
// below.
const char* const kArtifactSuffix[kTables] = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics",
};

// The columns must match, in number and order, the cells formatArtifactLines() writes for the same
// table. The error summary has no sample or library column.
const char* const kArtifactHeader[kTables] = {
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\tCON_ALT_BASES"
    "\tERROR_RATE\tQSCORE",
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT"
    "\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME",
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\tREV_CXT_REF_BASES"
    "\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE",
    "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT"
    "\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME",
    "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE",
    "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\tREF_TOTAL_BASES"
    "\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\tG_REF_REF_BASES"
    "\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_OXO_Q",
};

void formatArtifactLines(ArtifactTable kind, const LibraryArtifactTable& t, const std::string& sample,
                         const std::string& library, std::string& out, const std::function<void(std::string&)>& drain)
{
    constexpr size_t kPiece = 1 << 20;
    const ContextGeometry& g = t.geometry;
    const uint32_t E = g.contexts;
    switch (kind) {
    case kPreAdapterDetail:
    case kBaitBiasDetail: {
        const bool pre = kind == kPreAdapterDetail;
        std::string context;
        for (uint32_t i = 0; i < g.rows(); ++i) {
            // Undoes the row address (3 r + s) E + x. With k = 1 and E = 16, i = 133 gives r = 2,
            // slot 37 / 16 = 2 and x = 5, the line for G>T in context CGC.
            const uint32_t r = i / (3 * E), x = i % E;
            const ArtifactCounts& c = t.counts[i];
            const ContextRates rates = computeRowRates(c);
            cell(out, sample);
            cell(out, library);
            out.push_back(kLetter[r]);
            out.push_back('\t');
            out.push_back(kLetter[ContextGeometry::altOfSlot(r, (i % (3 * E)) / E)]);
            out.push_back('\t');
            context = g.text(x, kLetter[r]);
            cell(out, context);
            const int64_t four[4] = {pre ? c.proRef : c.fwdRef, pre ? c.proAlt : c.fwdAlt, pre ? c.conRef : c.revRef,
                                     pre ? c.conAlt : c.revAlt};
            for (int64_t v : four) appendInt(out, v), out.push_back('\t');
            if (pre) {
                appendRate(out, rates.preRate);
                out.push_back('\t');
                // The cast loses nothing, since qscore() has already rounded to a whole number.
                appendInt(out, static_cast<int64_t>(rates.preQ));
            } else {
                for (double v : {rates.fwdRate, rates.revRate, rates.baitRate}) appendRate(out, v), out.push_back('\t');
                appendInt(out, static_cast<int64_t>(rates.baitQ));
            }
            out.push_back('\n');
            // The drain has to empty out, or it would be called again after each further row.
            // Whatever is below the limit at the end stays in out for the caller.
            if (drain && out.size() >= kPiece) drain(out);
        }
        break;
    }
    case kPreAdapterSummary:
    case kBaitBiasSummary:
        for (const ArtifactSummaryRow& row : t.summary) {
            const ArtifactSummaryPart& p = kind == kPreAdapterSummary ? row.preAdapter : row.baitBias;
            cell(out, sample);
            cell(out, library);
            // A view of the single character suffices because cell() copies it at once.
            cell(out, std::string_view(&row.ref, 1));
            cell(out, std::string_view(&row.alt, 1));
            appendSummaryQ(out, p.totalQ), out.push_back('\t');
            cell(out, p.worst);
            appendSummaryQ(out, p.worstQ), out.push_back('\t');
            cell(out, p.worstLeading);
            appendSummaryQ(out, p.worstLeadingQ), out.push_back('\t');
            cell(out, p.worstTrailing);
            appendSummaryQ(out, p.worstTrailingQ), out.push_back('\t');
            cell(out, p.artifact);
            endLine(out);
        }
        break;
    case kErrorSummary: {
        // Each substitution with its complement (A>C with T>G, ...): the
        // printed counts hold both, each of which counts both strands.
        const size_t n = t.substitutions.size();
        // Complementing r and the alternative turns group i into group 11 - i, so the list pairs
        // from both ends: C>A (3) meets G>T (8). This depends on deriveLibraryTable() having
        // stored the rows in group order. The six printed rows are those with reference A or C.
        for (size_t i = 0; i < n / 2; ++i) {
            // A copy, so that adding the complement leaves the table unchanged and formatting can
            // be repeated.
            SubstitutionRow row = t.substitutions[i];
            const SubstitutionRow& other = t.substitutions[n - 1 - i];
            row.refCount += other.refCount;
            row.altCount += other.altCount;
            row.substitution = std::string(1, row.ref) + ">" + row.alt;
            // Without any bases the rate keeps its initial 0 instead of becoming 0 / 0.
            if (row.refCount + row.altCount != 0)
                row.rate = static_cast<double>(row.altCount) / static_cast<double>(row.refCount + row.altCount);
            cell(out, std::string_view(&row.ref, 1));
            cell(out, std::string_view(&row.alt, 1));
            cell(out, row.substitution);
            appendInt(out, row.refCount), out.push_back('\t');
            appendInt(out, row.altCount), out.push_back('\t');
            appendRate(out, row.rate);
            out.push_back('\n');
        }
        break;
    }
    case kOxog:
        // The index is the context code of the C-centred key, so the lines come out in
        // alphabetical order of their context.
        for (uint32_t x = 0; x < t.oxidation.size(); ++x) {
            const OxidationRow& o = t.oxidation[x];
            cell(out, sample);
            cell(out, library);
            cell(out, g.text(x, 'C'));
            for (int64_t v : {o.totalSites, o.totalBases, o.refNonOxo, o.refOxo, o.refTotal, o.altNonOxo, o.altOxo})
                appendInt(out, v), out.push_back('\t');
            appendRate(out, o.oxidationRate), out.push_back('\t');
            appendInt(out, static_cast<int64_t>(o.oxidationQ)), out.push_back('\t');
            for (int64_t v : {o.cRefRef, o.gRefRef, o.cRefAlt, o.gRefAlt}) appendInt(out, v), out.push_back('\t');
            appendRate(out, o.cRefOxoRate), out.push_back('\t');
            appendInt(out, static_cast<int64_t>(o.cRefOxoQ)), out.push_back('\t');
            appendRate(out, o.gRefOxoRate), out.push_back('\t');
            appendInt(out, static_cast<int64_t>(o.gRefOxoQ));
            out.push_back('\n');
            if (drain && out.size() >= kPiece) drain(out);
        }
        break;
    // The enumerator is the number of tables, not a table, so nothing is written for it.
    case kTables:
        break;
    }
}
