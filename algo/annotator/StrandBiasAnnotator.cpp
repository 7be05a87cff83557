// Strand bias: FS, SOR and their allele-specific forms, the per-sample SB
// and SAC tables and the raw per-allele table AS_SB_TABLE.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "algo/annotator/CoreAnnotators.h"
#include "algo/annotator/FisherExact.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/annotator_internal.h"
#include "readdata/reads/ReadClip.h"

using namespace annot;

namespace {

using Table = std::array<int, 4>; // REF fwd, REF rev, ALT fwd, ALT rev

int total(const Table& t) { return t[0] + t[1] + t[2] + t[3]; }

void addTo(Table& sum, const Table& t)
{
    for (int i = 0; i < 4; ++i) sum[i] += t[i];
}

// Phred-scaled p-value: 0.01 gives 20. The test takes a mutable table and therefore gets a copy.
// The last step also turns the -0 of p = 1 into 0.
double fsOf(const Table& t, int target)
{
    Table copy = t;
    const double fs = -10 * std::log10(fisherExactTest(&target, copy.data(), false));
    return fs > 0 ? fs : 0;
}

// Output column of each read-header sample index, from inputSampleOf.
std::vector<int> columnsBySample(const AnnotationContext& ctx)
{
    // Inverts the mapping: inputSampleOf 2, -1, 1 gives -1, 2, 0. Header samples without an output
    // column stay at -1.
    std::vector<int> col;
    const std::vector<int>& in = *ctx.inputSampleOf;
    for (size_t k = 0; k < in.size(); ++k) {
        if (in[k] < 0) continue;
        if (col.size() <= static_cast<size_t>(in[k])) col.resize(static_cast<size_t>(in[k]) + 1, -1);
        // If two columns name the same header sample, the first one keeps it.
        if (col[static_cast<size_t>(in[k])] < 0) col[static_cast<size_t>(in[k])] = static_cast<int>(k);
    }
    return col;
}

// Gives -1 for a read whose sample has no output column; both read loops skip such reads.
int columnOf(const std::vector<int>& col, const Read* read)
{
    const int s = sampleIndexOf(read);
    return s >= 0 && static_cast<size_t>(s) < col.size() ? col[static_cast<size_t>(s)] : -1;
}

} // namespace

void StrandBiasAnnotator::addHeader(VCFHeader& header)
{
    // GVCF mode carries strand counts that can still be merged (SB, AS_SB_TABLE), the other mode
    // the finished scores. Asking for one of a pair such as FS and SOR is enough to switch, and
    // the way back adds both.
    if (gvcf) {
        if (hasInfo("FS") || hasInfo("SOR")) {
            removeInfo("FS");
            removeInfo("SOR");
            formatNames.insert("SB");
        }
        if (hasInfo("AS_FS") || hasInfo("AS_SOR")) {
            removeInfo("AS_FS");
            removeInfo("AS_SOR");
            infoNames.insert("AS_SB_TABLE");
        }
    } else {
        if (hasFormat("SB")) {
            removeFormat("SB");
            infoNames.insert("FS");
            infoNames.insert("SOR");
        }
        if (hasInfo("AS_SB_TABLE")) {
            removeInfo("AS_SB_TABLE");
            infoNames.insert("AS_FS");
            infoNames.insert("AS_SOR");
        }
    }
    Annotator::addHeader(header);
}

// Builds the strand tables from plain reads at a SNP, from clips with allele likelihoods, or,
// without reads, from the counts stored in the record. Each branch leaves its sums in fsTable and
// sorTable, and the end of the method turns these into FS and SOR unless the branch found nothing
// to count.
void StrandBiasAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const
{
    const std::vector<std::string>& names = *ctx.sampleNames;
    const size_t nSamples = names.size();
    const std::vector<int> kept = keptAlleles(ctx);
    const int nAlleles = static_cast<int>(ctx.alts->size()) + 1;
    // Both add up the samples' tables, but a sample needs more than two counted reads to enter
    // fsTable and just one to enter sorTable: 1, 0, 1, 0 adds to SOR but not to FS.
    Table fsTable{}, sorTable{};
    double p = NAN; // p-value of the FS table when not the plain one
    bool write = false;

    if (ctx.reads && ctx.variantType == kVarSnp) {
        if (!ctx.inputSampleOf) return;
        const std::vector<int> col = columnsBySample(ctx);
        std::vector<Table> tables(nSamples, Table{}), filtered(nSamples, Table{});
        bool covered = false;
        for (Read* read : *ctx.reads) {
            // Relies on the reads being sorted by start position.
            if (read->pos > ctx.pos) break;
            if (read->end <= ctx.pos) continue;
            const int k = columnOf(col, read);
            if (k < 0) continue;
            // Set before the quality checks, so a site whose reads all fail them still gets FS and
            // SOR.
            covered = true;
            if (read->mapq == 0 || read->mapq == 255) continue;
            const int o = siteOffset(*read, static_cast<uint32_t>(ctx.pos));
            if (o < 0) continue;
            const int q = static_cast<uint8_t>(read->getQuals()[o] & read->qualityMask());
            if (q < 6) continue;
            const char b = read->getBases()[o];
            int side = -1;
            if (b == ctx.ref.data[0]) {
                side = 0;
            } else {
                // The first base alone decides, and all ALTs count as one side.
                for (const VcfAllele& a : *ctx.alts)
                    if (a.len > 0 && a.data[0] == b) side = 1;
            }
            if (side < 0) continue;
            // Cell in the order of Table: a reverse ALT read goes to 1 * 2 + 1 = 3.
            const int cell = side * 2 + ((read->flag & BAM_FREVERSE) ? 1 : 0);
            ++tables[static_cast<size_t>(k)][cell];
            // The stricter table needs both mapping and base quality of at least 17.
            if (std::min<int>(read->mapq, q) > 16) ++filtered[static_cast<size_t>(k)][cell];
        }
        if (!covered) return;
        Table filteredFs{};
        for (size_t k = 0; k < nSamples; ++k) {
            if (total(tables[k]) > 0) addTo(sorTable, tables[k]);
            if (total(tables[k]) > 2) addTo(fsTable, tables[k]);
            if (total(filtered[k]) > 2) addTo(filteredFs, filtered[k]);
        }
        Table a = fsTable, b = filteredFs;
        // The larger p-value gives the lower score, so both tables have to show the bias: 0.001
        // and 0.1 end up as 10, not 30.
        p = std::max(fisherExactTest(&targetTotal, a.data(), false), fisherExactTest(&targetTotal, b.data(), false));
        write = true;
    } else if (ctx.clips) {
        if (!ctx.inputSampleOf) return;
        const std::vector<int> col = columnsBySample(ctx);
        const size_t width = static_cast<size_t>(nAlleles);
        // Per sample: per kept allele (fwd, rev) for SAC; strand table; per
        // original allele (fwd, rev) of the all-allele winner.
        std::vector<std::vector<int>> sac(nSamples, std::vector<int>(2 * kept.size(), 0));
        std::vector<Table> tables(nSamples, Table{});
        std::vector<std::vector<int>> perAllele(nSamples, std::vector<int>(2 * width, 0));
        std::vector<int> keptNumber(width, -1);
        for (size_t k = 0; k < kept.size(); ++k) keptNumber[static_cast<size_t>(kept[k])] = static_cast<int>(k);
        size_t rows = 0;
        for (size_t c = 0; c < ctx.clips->size(); ++c) {
            const Read* read = (*ctx.clips)[c].read;
            const int k = columnOf(col, read);
            if (k < 0) continue;
            ++rows;
            // Rows are numbered over all clips, also those of skipped samples, so the index is c
            // and not the count in rows.
            const double* row = ctx.readAlleleLikelihoods + c * width;
            if (std::isnan(row[0])) continue;
            const int strand = (read->flag & BAM_FREVERSE) ? 1 : 0;
            double best, second;
            // SAC picks the winner among the kept alleles, SB below among all. With alleles 0 and
            // 2 kept and likelihoods -8, -3, -5, the read counts for allele 2 in SAC, but not in
            // SB, as its overall winner 1 was dropped.
            const int bk = bestOf(row, kept, best, second);
            if (best - second > 0.2) ++sac[static_cast<size_t>(k)][static_cast<size_t>(2 * bk + strand)];
            int ba = 0;
            double bv = row[0], sv = -INFINITY;
            for (int a = 1; a < nAlleles; ++a) {
                if (row[a] > bv) {
                    sv = std::max(sv, bv);
                    bv = row[a];
                    ba = a;
                } else {
                    sv = std::max(sv, row[a]);
                }
            }
            if (keptNumber[static_cast<size_t>(ba)] < 0 || !(bv - sv > 0.2)) continue;
            // All ALTs share the last two cells; perAllele keeps them apart for the
            // allele-specific scores.
            ++tables[static_cast<size_t>(k)][(ba == 0 ? 0 : 2) + strand];
            ++perAllele[static_cast<size_t>(k)][static_cast<size_t>(2 * ba + strand)];
        }
        std::vector<long> asSums(2 * width, 0);
        for (size_t k = 0; k < nSamples; ++k) {
            // Runs before the check of rows, so a sample without reads passes on zeros.
            for (int v : sac[k]) setFormatInt(record, names[k], "SAC", v);
            for (int v : tables[k]) setFormatInt(record, names[k], "SB", v);
            if (total(tables[k]) > 0) addTo(sorTable, tables[k]);
            if (total(tables[k]) > 2) addTo(fsTable, tables[k]);
            int t = 0;
            for (int v : perAllele[k]) t += v;
            // perAllele counts the same reads as tables, so the same samples enter asSums as
            // fsTable.
            if (t > 2)
                for (size_t i = 0; i < asSums.size(); ++i) asSums[i] += perAllele[k][i];
        }
        if (rows == 0) return;
        if (gvcf && hasInfo("AS_SB_TABLE")) {
            std::string text;
            char buf[48];
            for (size_t i = 0; i < kept.size(); ++i) {
                // The sums are indexed by original allele, the text by kept one: 10, 12, 3, 4, 0,
                // 1 with alleles 0 and 2 kept gives "10,12|0,1".
                const size_t a = static_cast<size_t>(kept[i]);
                std::snprintf(buf, sizeof buf, "%s%ld,%ld", i ? "|" : "", asSums[2 * a], asSums[2 * a + 1]);
                text += buf;
            }
            setInfo(record, "AS_SB_TABLE", "%s", text.c_str());
        } else if (hasInfo("AS_FS") || hasInfo("AS_SOR")) {
            for (size_t i = 1; i < kept.size(); ++i) {
                const size_t a = static_cast<size_t>(kept[i]);
                // Each kept ALT gets its own table against the same REF counts.
                const Table t{int(asSums[0]), int(asSums[1]), int(asSums[2 * a]), int(asSums[2 * a + 1])};
                setInfo(record, "AS_SOR", "%.3f", strandOddsRatio(t.data()));
                setInfo(record, "AS_FS", "%.3f", fsOf(t, targetTotal));
            }
        }
        write = true;
    } else if (!ctx.reads) {
        // Joint calling: the merged per-allele table and the samples' SB.
        std::string text;
        if ((hasInfo("AS_FS") || hasInfo("AS_SOR")) && infoText(record, "AS_SB_TABLE", text)) {
            // Two values per allele, forward and reverse; summing into an empty object serves here
            // as the parser.
            ASSumRawData<int> sums("AS_SB_TABLE", 2);
            std::vector<int> identity(record.alts.size() + 1);
            for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int>(i);
            sums.accumulate(identity, text.data(), text.size());
            // Cleared once before the loop, because the ALTs all write to these same two keys.
            record.info.erase("AS_FS");
            record.info.erase("AS_SOR");
            const std::vector<int>& v = sums.values();
            // The size check ends the loop on a table that is too short; it also covers the REF
            // cells, as the first pass needs four values.
            for (size_t i = 1; i < kept.size() && 2 * i + 1 < v.size(); ++i) {
                const Table t{v[0], v[1], v[2 * i], v[2 * i + 1]};
                setInfo(record, "AS_SOR", "%.3f", strandOddsRatio(t.data()));
                setInfo(record, "AS_FS", "%.3f", fsOf(t, targetTotal));
            }
        }
        record.info.erase("AS_SB_TABLE");
        int counted = 0;
        for (size_t w = 0; w < nSamples; ++w) {
            const std::vector<std::string>* sb = formatValues(record, names[w], "SB");
            if (sb && called(ctx, w)) {
                const std::vector<long> x = integers(*sb);
                Table t{};
                // Values missing from a short SB count as 0.
                for (size_t i = 0; i < 4 && i < x.size(); ++i) t[i] = static_cast<int>(x[i]);
                if (total(t) > 0) addTo(sorTable, t);
                if (total(t) > 2) addTo(fsTable, t);
                ++counted;
            }
            // Removed for each sample, also for those that were not counted.
            eraseFormat(record, names[w], "SB");
        }
        // Without a single counted sample, FS and SOR already in the record are left untouched.
        if (counted == 0) return;
        record.info.erase("FS");
        record.info.erase("SOR");
        write = true;
    }
    if (!write) return;
    // The SNP branch has set p from its two tables; the others take it from fsTable alone.
    if (std::isnan(p)) {
        Table t = fsTable;
        p = fisherExactTest(&targetTotal, t.data(), false);
    }
    const double fs = -10 * std::log10(p);
    setInfo(record, "FS", "%.3f", fs > 0 ? fs : 0.0);
    setInfo(record, "SOR", "%.3f", strandOddsRatio(sorTable.data()));
}
