// The eight evaluators on hand-made pairings: what each counts, what it
// leaves alone, how its counters merge and what its rows print.
#include <gtest/gtest.h>

#include "algo/vqsr/eval/EvalEvaluators.h"
#include "eval_fixtures.h"

#include <map>
#include <string>
#include <vector>

namespace {

using evaltest::Lines;
using Slot = VariantEvaluator::Slot;

// One evaluator, the pairings it was given and its printed rows by column name.
class Table {
public:
    // Takes over the evaluator. The slot starts empty and is created by the first update that
    // counts something, while lines_ keeps the text that the records point into.
    Table(EvaluatorPtr ev) : ev_(std::move(ev)) {}

    // eval and comp: data lines, or "" for none.
    Table& add(const std::string& eval, const std::string& comp = "")
    {
        // An empty string becomes a record with a null pointer, meaning that this side has nothing
        // at the site. Returning the table lets a test chain its pairings, which are counted in
        // the order written.
        RecordContext c;
        c.eval = eval.empty() ? TrackRecord{nullptr, 0} : lines_.record(eval, 0);
        c.comp = comp.empty() ? TrackRecord{nullptr, 0} : lines_.record(comp, 0);
        ev_->update(slot_, c);
        return *this;
    }

    // While this is false, row() must not be called, because it dereferences the slot.
    bool created() const { return slot_ != nullptr; }

    // Column name -> printed value of row r.
    std::map<std::string, std::string> row(int r = 0) const
    {
        const std::string text = evaltest::printed([&](FILE* f) { ev_->printRow(f, *slot_, r); });
        const std::vector<std::string> fields = evaltest::tabFields(text);
        const auto columns = ev_->getColumns();
        // A printed row begins with a tab, so the first field is empty and column i is found at
        // field i + 1.
        EXPECT_EQ(fields.size(), columns.size() + 1) << text;
        std::map<std::string, std::string> out;
        // Stops at the shorter of the two lists, so a wrong column count is reported by the check
        // above instead of reading past the end.
        for (size_t i = 0; i < columns.size() && i + 1 < fields.size(); ++i) out[columns[i].name] = fields[i + 1];
        return out;
    }

    Slot& slot() { return slot_; }
    const VariantEvaluator::Evaluator& evaluator() const { return *ev_; }

private:
    Lines lines_;
    EvaluatorPtr ev_;
    Slot slot_;
};

// The denominator of the per-locus rates: 9 variant loci give a variantRate of 0.009.
const uint64_t kLoci = 1000;

TEST(Evaluators, FixedOrderNamesAndColumnCounts)
{
    const auto all = makeEvaluators(kLoci);
    const std::vector<std::pair<std::string, size_t>> want = {
        {"CompOverlap", 6},         {"CountVariants", 25},       {"IndelLengthHistogram", 2},
        {"IndelSummary", 25},       {"MultiallelicSummary", 15}, {"TiTvVariantEvaluator", 9},
        {"ValidationReport", 19},   {"VariantSummary", 15},
    };
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(all.size(), want.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->getName(), want[i].first);
        EXPECT_EQ(all[i]->getColumns().size(), want[i].second) << want[i].first;
        // The histogram has one row for each length from -10 to 10 except 0; the others print a
        // single row.
        EXPECT_EQ(all[i]->getNumRows(), want[i].first == "IndelLengthHistogram" ? 20 : 1);
    }
}

TEST(Evaluators, CompOverlapCountsPassingCompAndConcordance)
{
    Table t(makeCompOverlap());
    t.add("", "chrA 5 . A G 50 PASS .");
    EXPECT_FALSE(t.created()); // nothing without an eval record
    t.add("chrA 10 . A G 50 PASS .", "chrA 10 . A G 50 LowQual .") // filtered comp: eval only
        .add("chrA 20 . A G 50 PASS .", "chrA 20 . G A 50 PASS .")  // swapped, concordant
        .add("chrA 30 . A G 50 PASS .", "chrA 30 . A T 50 . .")     // at comp, discordant
        .add("chrA 40 . A G 50 PASS .");
    const auto r = t.row();
    // All four eval records count. The filtered comp record is treated as absent, so 10 and 40 are
    // novel while 20 and 30 are at comp: compRate is 2 of 4, concordantRate 1 of those 2.
    EXPECT_EQ(r.at("nEvalVariants"), "4");
    EXPECT_EQ(r.at("novelSites"), "2");
    EXPECT_EQ(r.at("nVariantsAtComp"), "2");
    EXPECT_EQ(r.at("compRate"), "50.00");
    EXPECT_EQ(r.at("nConcordant"), "1");
    EXPECT_EQ(r.at("concordantRate"), "50.00");
}

TEST(Evaluators, CountVariantsClassesAndGenotypes)
{
    Table t(makeCountVariants(kLoci));
    t.add("chrA 10 . A G 50 PASS . GT 0/1 1/1")  // het + hom-var: 3 ALT copies, no singleton
        .add("chrA 11 . A G 50 PASS . GT 1")      // haploid: no genotype count
        .add("chrA 12 . C T 50 PASS . GT 0/1 0/0") // singleton
        .add("chrA 13 . AC GT 50 PASS . GT ./.")
        .add("chrA 14 . A AT 50 PASS . GT 0/1")
        .add("chrA 15 . AT A 50 PASS . GT 0/1")
        .add("chrA 16 . AT GC,A 50 PASS . GT 1/2") // MNP + indel: mixed
        .add("chrA 17 . AT CG,A 50 PASS .")       // mixed again
        .add("chrA 18 . ATT AG 50 PASS .")        // complex indel
        .add("chrA 19 . A <DEL> 50 PASS .")
        .add("chrA 20 . A . 50 PASS .");          // reference locus
    const auto r = t.row();
    EXPECT_EQ(r.at("nProcessedLoci"), "1000");
    EXPECT_EQ(r.at("nCalledLoci"), "11");
    EXPECT_EQ(r.at("nRefLoci"), "1");
    // The type counters below add up to 10 while nVariantLoci is 9, so their sum is not a
    // substitute for it.
    EXPECT_EQ(r.at("nVariantLoci"), "9");
    EXPECT_EQ(r.at("nSNPs"), "3");
    EXPECT_EQ(r.at("nMNPs"), "1");
    EXPECT_EQ(r.at("nInsertions"), "1");
    EXPECT_EQ(r.at("nDeletions"), "1");
    EXPECT_EQ(r.at("nComplex"), "1");
    EXPECT_EQ(r.at("nSymbolic"), "1");
    EXPECT_EQ(r.at("nMixed"), "2");
    EXPECT_EQ(r.at("nNoCalls"), "1");
    // One het each from positions 10, 12, 14, 15 and 16, where 1/2 counts as het too. Over 1000
    // loci this gives the heterozygosity of 5.00e-03, and against the one hom-var the ratio of
    // 5.00.
    EXPECT_EQ(r.at("nHets"), "5");
    EXPECT_EQ(r.at("nHomRef"), "1");
    EXPECT_EQ(r.at("nHomVar"), "1");
    // The indels at 14 and 15 also carry a single ALT copy but are not counted, so this counter
    // concerns SNPs.
    EXPECT_EQ(r.at("nSingletons"), "1");
    EXPECT_EQ(r.at("nHomDerived"), "0");
    EXPECT_EQ(r.at("variantRate"), "0.00900000");
    // The inverse of the rate above: 1000 loci over 9 variants.
    EXPECT_EQ(r.at("variantRatePerBp"), "111.11111111");
    EXPECT_EQ(r.at("heterozygosity"), "5.00e-03");
    EXPECT_EQ(r.at("hetHomRatio"), "5.00");
    // The complex indel counts here together with the insertion and the deletion, making 3 in
    // 1000.
    EXPECT_EQ(r.at("indelRate"), "3.00e-03");
    EXPECT_EQ(r.at("insertionDeletionRatio"), "1.00");
}

TEST(Evaluators, TiTvCountsBiallelicSnpsOnBothSides)
{
    Table t(makeTiTvVariantEvaluator());
    t.add("chrA 10 . A . 50 PASS .");
    EXPECT_FALSE(t.created());
    t.add("chrA 10 . A G 50 PASS .", "chrA 10 . A G 50 PASS .")
        .add("chrA 11 . a g 50 PASS .") // lower case reads as upper case: a transition
        .add("chrA 12 . A G,T 50 PASS .") // multi-allelic: not counted
        .add("", "chrA 13 . C A 50 PASS .");
    const auto r = t.row();
    // isTransition itself knows upper case only, so the lower-case pair counts because the
    // evaluator folds the bases first.
    EXPECT_EQ(r.at("nTi"), "2");
    EXPECT_EQ(r.at("nTv"), "0");
    EXPECT_EQ(r.at("nTiInComp"), "1");
    // The C to A record has no eval partner; the comp side is counted on its own.
    EXPECT_EQ(r.at("nTvInComp"), "1");
    // With no transversions the ratio is 2 over 0 and prints as 2.00: a zero denominator is taken
    // as 1.
    EXPECT_EQ(r.at("tiTvRatio"), "2.00");
    EXPECT_EQ(r.at("nTiDerived"), "0");
}

TEST(Evaluators, ValidationReportMatrix)
{
    Table t(makeValidationReport());
    t.add("chrA 10 . A G 50 PASS . GT 0/1");
    EXPECT_FALSE(t.created()); // nothing without a comp record
    // A stratum with comp records only: every count in the eval no-call column.
    t.add("", "chrA 10 . A G 50 PASS . GT 0/1").add("", "chrA 11 . A G 50 PASS . GT 0/0");
    auto r = t.row();
    EXPECT_EQ(r.at("nComp"), "2");
    // A polymorphic comp site without an eval record is a miss, which makes sensitivity 0 of 1
    // below. The monomorphic one is no miss.
    EXPECT_EQ(r.at("CompPolyEvalNoCall"), "1");
    EXPECT_EQ(r.at("CompMonoEvalNoCall"), "1");
    EXPECT_EQ(r.at("TP"), "0");
    EXPECT_EQ(r.at("sensitivity"), "0.00");
    EXPECT_EQ(r.at("PPV"), "100.00"); // TP + FP = 0
    EXPECT_EQ(r.at("FDR"), "0.00");

    Table u(makeValidationReport());
    u.add("chrA 10 . A G 50 PASS . GT 0/1", "chrA 10 . A G 50 PASS .")     // TP
        .add("chrA 11 . A G 50 PASS . GT 0/1", "chrA 11 . A G 50 PASS . GT 0/0") // FP
        .add("chrA 12 . A G 50 LowQual . GT 0/1", "chrA 12 . A G 50 PASS .") // FN, eval filtered
        .add("chrA 13 . A . 50 PASS .", "chrA 13 . A G 50 LowQual .")        // comp filtered
        .add("chrA 14 . A G 50 PASS . GT 0/0", "chrA 14 . A G 50 PASS . GT 0/0"); // TN
    r = u.row();
    // The filtered comp record is included in this total but enters none of TP, FP, FN and TN,
    // which account for the other four.
    EXPECT_EQ(r.at("nComp"), "5");
    EXPECT_EQ(r.at("TP"), "1");
    EXPECT_EQ(r.at("FP"), "1");
    // The eval record at 12 carries the allele but is filtered, so the site counts as missed.
    // Sensitivity is then 1 of 2, as are specificity, from TN and FP, and PPV, from TP and FP.
    EXPECT_EQ(r.at("FN"), "1");
    EXPECT_EQ(r.at("TN"), "1");
    EXPECT_EQ(r.at("CompFiltered"), "1");
    EXPECT_EQ(r.at("CompPolyEvalFiltered"), "1");
    EXPECT_EQ(r.at("CompMonoEvalMono"), "1");
    EXPECT_EQ(r.at("sensitivity"), "50.00");
    EXPECT_EQ(r.at("specificity"), "50.00");
    EXPECT_EQ(r.at("PPV"), "50.00");
    EXPECT_EQ(r.at("nDifferentAlleleSites"), "0");

    Table none(makeValidationReport());
    none.add("", "chrA 13 . A G 50 PASS . GT 0/0");
    // With no true site to find, the empty ratio reads as 100, in the same way as PPV above.
    EXPECT_EQ(none.row().at("sensitivity"), "100.00"); // TP + FN = 0
}

TEST(Evaluators, IndelLengthHistogramSimpleIndelsUpToTenBases)
{
    Table t(makeIndelLengthHistogram());
    // None of these four may create the slot. The length is that of ALT minus that of REF, and
    // only plain insertions or deletions with one ALT are taken.
    t.add("chrA 10 . ACCCCCCCCCCC A 50 PASS .") // d = -11: left out
        .add("chrA 10 . AC GT 50 PASS .")       // MNP
        .add("chrA 10 . ACC AT 50 PASS .")      // complex
        .add("chrA 10 . A AC,ACC 50 PASS .");   // multi-allelic
    EXPECT_FALSE(t.created());
    t.add("chrA 10 . A AC 50 PASS .");
    for (int row = 0; row < 20; ++row) {
        const auto r = t.row(row);
        // There is no row for length 0, so the offset changes halfway: row 9 is -1, row 10 is 1
        // and row 13 is 4.
        const int length = row < 10 ? row - 10 : row - 9;
        EXPECT_EQ(r.at("Length"), std::to_string(length));
        EXPECT_EQ(r.at("Freq"), length == 1 ? "1.00" : "0.00") << length;
    }
    // Now three indels are counted, of lengths 1, 4 and -10, so each of their rows shows a third.
    // The bound of 10 is inclusive, unlike the 11 bases left out above.
    t.add("chrA 20 . A ACCCC 50 PASS .").add("chrA 30 . ACCCCCCCCCC A 50 PASS .");
    EXPECT_EQ(t.row(13).at("Length"), "4");
    EXPECT_EQ(t.row(13).at("Freq"), "0.33");
    EXPECT_EQ(t.row(0).at("Length"), "-10");
    EXPECT_EQ(t.row(0).at("Freq"), "0.33");
}

TEST(Evaluators, IndelSummaryCounts)
{
    Table t(makeIndelSummary());
    t.add("chrA 10 . ACCCCCCCCCCC A 50 PASS . GT 0/1") // d = -11: large deletion
        .add("chrA 20 . A ACCCC 50 PASS . GT 1/1", "chrA 20 . A ACCCC 50 PASS .") // d = 4, known
        .add("chrA 30 . AC ACCC,A 50 PASS . GT 1/2")    // +2 and -1, multi-allelic
        .add("chrA 40 . A G 50 PASS . GT 0/1 0/0")      // singleton SNP
        .add("chrA 50 . A G,T 50 PASS . GT 1/1");       // 2 SNP alleles
    const auto r = t.row();
    // SNPs and indels are counted by allele here, not by site: 1 + 2 SNP alleles, and 1 + 1 + 2
    // indel alleles.
    EXPECT_EQ(r.at("n_SNPs"), "3");
    EXPECT_EQ(r.at("n_singleton_SNPs"), "1");
    EXPECT_EQ(r.at("n_indels"), "4");
    EXPECT_EQ(r.at("n_singleton_indels"), "3"); // the het sites: 1 + 2 alleles
    EXPECT_EQ(r.at("n_multiallelic_indel_sites"), "1");
    // This one goes by site: one of the three indel sites has two ALTs.
    EXPECT_EQ(r.at("percent_of_sites_with_more_than_2_alleles"), "33.33");
    // Both alleles at 30 and the one at 10 have no comp record; only the insertion at 20 is known.
    EXPECT_EQ(r.at("n_novel_indels"), "3");
    EXPECT_EQ(r.at("n_insertions"), "2");
    EXPECT_EQ(r.at("n_deletions"), "2");
    EXPECT_EQ(r.at("n_large_deletions"), "1");
    EXPECT_EQ(r.at("n_large_insertions"), "0");
    EXPECT_EQ(r.at("ratio_of_1_and_2_to_3_bp_insertions"), "1.00"); // one 2-base, the 4-base in none
    // One 1-base deletion over no 3-base ones; as with the insertions, a zero denominator acts as
    // 1.
    EXPECT_EQ(r.at("ratio_of_1_and_2_to_3_bp_deletions"), "1.00");
    EXPECT_EQ(r.at("n_indels_matching_gold_standard"), "0");
    EXPECT_EQ(r.at("n_coding_indels_frameshifting"), "0");
    EXPECT_EQ(r.at("frameshift_rate_for_coding_indels"), "0.00");
    EXPECT_EQ(r.at("SNP_het_to_hom_ratio"), "1.00");
    // Hets at 10 and 30 against the hom-var sample at 20. For SNPs it is one het at 40 against one
    // hom-var at 50.
    EXPECT_EQ(r.at("indel_het_to_hom_ratio"), "2.00");
}

TEST(Evaluators, MultiallelicSummaryKnownAlleles)
{
    Table t(makeMultiallelicSummary(kLoci));
    t.add("chrA 5 . A <DEL> 50 PASS .");
    EXPECT_FALSE(t.created()); // only SNPs and indels
    t.add("chrA 10 . A G,C 50 PASS .", "chrA 10 . A C,G 50 PASS .")  // both known
        .add("chrA 20 . A G,T 50 PASS .", "chrA 20 . A G 50 PASS .")  // one known
        .add("chrA 30 . C T,G 50 PASS .")
        .add("chrA 40 . A G 50 PASS .")
        .add("chrA 50 . A AT,ATT 50 PASS .");
    const auto r = t.row();
    // Sites are counted here, so A to G,C is one SNP, whereas IndelSummary would count two.
    EXPECT_EQ(r.at("nSNPs"), "4");
    EXPECT_EQ(r.at("nMultiSNPs"), "3");
    EXPECT_EQ(r.at("nIndels"), "1");
    EXPECT_EQ(r.at("nMultiIndels"), "1");
    // Only multi-allelic SNPs contribute: the A to G at 40 is a transition but is left out. Three
    // sites with two ALTs each give 3 + 3.
    EXPECT_EQ(r.at("nTi"), "3"); // the G of "A G,C" and of "A G,T", the T of "C T,G"
    EXPECT_EQ(r.at("nTv"), "3");
    // The order of the ALTs does not matter: G,C is completely known from C,G.
    EXPECT_EQ(r.at("knownSNPsComplete"), "1");
    EXPECT_EQ(r.at("knownSNPsPartial"), "1");
    // Three of the four SNP sites are multi-allelic; the next ratio sets the same three against
    // the 1000 loci.
    EXPECT_EQ(r.at("variantMultiSnpRatio"), "0.750");
    EXPECT_EQ(r.at("processedMultiSnpRatio"), "0.00300");
    // Of the three multi-allelic SNPs only the one at 30 has no comp record.
    EXPECT_EQ(r.at("SNPNoveltyRate"), "33.33");
}

TEST(Evaluators, VariantSummaryKindsAndSampleSlots)
{
    // The names give the length change, not the string length: 51 bases reduced to one lose 50,
    // and 52 reduced to one lose 51. The two sit on either side of the limit between indel and SV.
    const std::string a50(51, 'A'), a51(52, 'A');
    Table t(makeVariantSummary(kLoci));
    t.add("chrA 10 . A G 50 PASS DP=5", "chrA 10 . A G 50 PASS .") // sites only: one slot
        .add("chrA 20 . " + a51 + " A 50 PASS .")               // d = -51: SV
        .add("chrA 30 . " + a50 + " A 50 PASS .")               // d = -50: indel
        .add("chrA 40 . A <DUP> 50 PASS .");
    auto r = t.row();
    EXPECT_EQ(r.at("nSamples"), "1");
    EXPECT_EQ(r.at("nSNPs"), "1");
    EXPECT_EQ(r.at("nSNPsPerSample"), "1"); // the unparsable entry counts as carrying
    EXPECT_EQ(r.at("TiTvRatio"), "1.00");
    EXPECT_EQ(r.at("TiTvRatioPerSample"), "1.00");
    EXPECT_EQ(r.at("SNPNoveltyRate"), "0.00");
    EXPECT_EQ(r.at("SNPDPPerSample"), "0.0"); // no FORMAT DP
    EXPECT_EQ(r.at("nIndels"), "1");
    // The 51-base deletion and the symbolic duplication. Neither has a comp record, hence the
    // novelty rate of 100 below.
    EXPECT_EQ(r.at("nSVs"), "2");
    EXPECT_EQ(r.at("SVNoveltyRate"), "100.00");

    // A later record with more samples grows the slots; merging keeps the longer list.
    Table u(makeVariantSummary(kLoci));
    u.add("chrA 50 . A G 50 PASS . GT:DP 0/1:3 1/1:4 0/0:5");
    r = u.row();
    EXPECT_EQ(r.at("nSamples"), "3");
    // The mean is cut to a whole number, so two thirds prints as 0.
    EXPECT_EQ(r.at("nSNPsPerSample"), "0"); // 2 carriers / 3 samples
    EXPECT_EQ(r.at("SNPDPPerSample"), "0.0");
    // Merges into the first slot, adding the samples by position: t has one carrier in its first
    // sample, u has carriers in its first and second. The sum is 3 over 3 samples, which gives the
    // 1 below.
    u.evaluator().merge(t.slot(), u.slot());
    r = t.row();
    EXPECT_EQ(r.at("nSamples"), "3");
    EXPECT_EQ(r.at("nSNPs"), "2");
    EXPECT_EQ(r.at("nSNPsPerSample"), "1"); // 3 sample SNPs / 3
}

TEST(Evaluators, MergeAddsCounters)
{
    for (const EvaluatorPtr& ev : makeEvaluators(kLoci)) {
        Lines lines;
        // Two records are enough to make every evaluator count: the indel serves the histogram and
        // brings the comp record that ValidationReport needs, the SNP serves TiTvVariantEvaluator.
        RecordContext indel, snp;
        indel.eval = lines.record("chrA 10 . A AC 50 PASS . GT 0/1", 0);
        indel.comp = lines.record("chrA 10 . A AC 50 PASS . GT 0/1", 0);
        snp.eval = lines.record("chrA 20 . A G 50 PASS . GT 1/1", 0);
        Slot a, b, one;
        // a and b each see both records once, and one sees each of them twice in a row. Merged
        // counters can equal those of one only if they add up and do not depend on the order of
        // updates.
        for (const RecordContext* c : {&indel, &snp}) {
            ev->update(a, *c);
            ev->update(b, *c);
            ev->update(one, *c);
            ev->update(one, *c);
        }
        ASSERT_TRUE(a && b) << ev->getName();
        ev->merge(a, b);
        for (int r = 0; r < ev->getNumRows(); ++r) {
            // Comparing printed rows also covers the ratios, which have to be worked out from the
            // merged counters and not added themselves.
            const std::string merged = evaltest::printed([&](FILE* f) { ev->printRow(f, *a, r); });
            const std::string twice = evaltest::printed([&](FILE* f) { ev->printRow(f, *one, r); });
            EXPECT_EQ(merged, twice) << ev->getName();
        }
    }
}

} // namespace

namespace {

// Lines a damaged or unusual file may hold: every evaluator takes them
// on either side without reading outside the line.
TEST(Evaluators, OddLinesAreCountedSafely)
{
    // Each single space becomes a tab, so two in a row make an empty column.
    const char* odd[] = {
        "chrA 10 . A",                      // no ALT column
        "chrA 10 . A G",                    // nothing after ALT
        "chrA 10 . A , 50 PASS .",          // two empty alleles
        "chrA 10 . A  50 PASS .",           // empty ALT
        "chrA 10 .  G 50 PASS .",           // empty REF
        "chrA 10 . <X> A 50 PASS .",        // symbolic REF
        "chrA 10 . A <> 50 PASS .",
        "chrA 10 . A < 50 PASS .",
        "chrA 10 . A .,G,<DEL>,AT 50 PASS . GT:DP 1/3:4 ./1 9999999999999999999/0 -1|-1 /",
        "chrA 10 . ACGT A,.,* 50 q . GT 0/1\t\t0|",
        "chrA 10 . A G 50 PASS . GT",
        "chrA 10 . A AT 50 PASS . GT 0/1", // so that every evaluator has counted something
    };
    for (const EvaluatorPtr& ev : makeEvaluators(kLoci)) {
        Slot slot;
        // Every line meets every line, itself included, so 12 lines give 144 pairs, all counted
        // into one slot.
        for (const char* e : odd)
            for (const char* c : odd) {
                // The text is gone after each pair while the slot lives on, so an evaluator must
                // not keep pointers into a record.
                Lines lines;
                RecordContext ctx;
                ctx.eval = lines.record(e, 0);
                ctx.comp = lines.record(c, 0);
                ev->update(slot, ctx);
                // Repeats the eval line with no comp record, to take that path as well.
                ctx.comp = TrackRecord{};
                ev->update(slot, ctx);
            }
        ASSERT_TRUE(slot) << ev->getName();
        // Only requires that each row prints something; the values for such lines are not fixed
        // here.
        for (int r = 0; r < ev->getNumRows(); ++r)
            EXPECT_FALSE(evaltest::printed([&](FILE* f) { ev->printRow(f, *slot, r); }).empty());
    }
}

} // namespace
