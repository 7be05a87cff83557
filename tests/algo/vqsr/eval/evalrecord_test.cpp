// The record summary and the record rules of the variant evaluation:
// types and alleles, pairing scores, genotype and site classes,
// concordance and the transition test, on hand-written VCF lines.
#include <gtest/gtest.h>

#include "algo/vqsr/eval/EvalRecord.h"
#include "eval_fixtures.h"

#include <string>
#include <vector>

namespace {

using evaltest::Lines;

TEST(EvalRecord, TypesAndAlleles)
{
    struct Case {
        const char* line;
        uint32_t type;
        uint32_t altCount;
        std::string ref, alt;
    };
    const std::string del(1, '\0');
    const Case cases[] = {
        {"chrA 10 . A G 50 PASS .", kEvalSnp, 1, "A", "G"},
        {"chrA 10 . AC GT 50 PASS .", kEvalMnp, 1, "AC", "GT"},
        {"chrA 10 . A ACG 50 PASS .", kEvalIndel, 1, "A", "ACG"},
        {"chrA 10 . ACG A 50 PASS .", kEvalIndel, 1, "ACG", "A"},
        {"chrA 10 . A . 50 PASS .", 0, 0, "A", "."},          // no ALT: the whole column
        {"chrA 10 . A A 50 PASS .", 0, 1, "A", "A"},          // ALT equal to REF differs in nothing
        {"chrA 10 . A G,T 50 PASS .", kEvalSnp, 2, "A", "G"},
        {"chrA 10 . A G,AT 50 PASS .", kEvalSnp | kEvalIndel, 2, "A", "G"},
        // A base and then a symbolic allele: mixed, first ALT the base.
        {"chrA 10 . A G,<DEL> 50 PASS .", kEvalSnp | kEvalSymbolic, 2, "A", "G"},
        {"chrA 10 . A <DEL> 50 PASS .", kEvalSymbolic, 1, "A", del},
    };
    for (const Case& c : cases) {
        Lines lines;
        const TrackRecord r = lines.record(c.line, 3);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(r.track, 3);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.altCount, c.altCount);
        EXPECT_EQ(std::string(r.ref, r.refLen), c.ref);
        EXPECT_EQ(std::string(r.alt, r.altLen), c.alt);
    }
    // The named symbolic alleles keep their own codes.
    Lines lines;
    const TrackRecord nonRef = lines.record("chrA 10 . A <NON_REF> 50 PASS .");
    EXPECT_EQ(nonRef.altLen, 1u);
    EXPECT_EQ(int(nonRef.alt[0]), 14);
}

TEST(EvalRecord, MatchScore)
{
    struct Case {
        const char* eval;
        const char* comp;
        int score;
    };
    const Case cases[] = {
        {"chrA 10 . A G 50 PASS .", "chrA 10 . A G 50 PASS .", 2},
        {"chrA 10 . A G 50 PASS .", "chrA 10 . A T 50 PASS .", 1},
        {"chrA 10 . A G 50 PASS .", "chrA 10 . AC A 50 PASS .", 0}, // SNP against deletion
        {"chrA 10 . A . 50 PASS .", "chrA 10 . AC A 50 PASS .", 1}, // no ALT pairs with anything
        {"chrA 10 . A . 50 PASS .", "chrA 10 . A . 50 PASS .", 1},  // ... but never scores 2
        {"chrA 10 . A G,T 50 PASS .", "chrA 10 . A G 50 PASS .", 2}, // first ALT only
        {"chrA 10 . A G,AT 50 PASS .", "chrA 10 . A G 50 PASS .", 0}, // mixed against SNP
    };
    for (const Case& c : cases) {
        Lines lines;
        EXPECT_EQ(matchScore(lines.record(c.eval), lines.record(c.comp)), c.score) << c.eval << " / " << c.comp;
    }
}

TEST(EvalRecord, GenotypeClasses)
{
    struct Case {
        const char* line;
        std::vector<int8_t> classes;
    };
    const Case cases[] = {
        {"chrA 10 . A G 50 PASS . GT:DP 0/1:3 1|1:4 0/0:5 ./.:0", {kGtHet, kGtHomVar, kGtHomRef, kGtNoCall}},
        {"chrA 10 . A G 50 PASS . GT 1 .|. 1/2 2|2", {kGtUnparsable, kGtNoCall, kGtHet, kGtHomVar}},
        // The genotype is read from the start of the column whatever FORMAT says.
        {"chrA 10 . A G 50 PASS . DP:GT 7:0/1", {kGtUnparsable}},
        {"chrA 10 . A G 50 PASS . GT 0-1 ./1 .", {kGtUnparsable, kGtUnparsable, kGtUnparsable}},
        {"chrA 10 . A G 50 PASS .", {kGtUnparsable}}, // sites only
    };
    std::vector<int8_t> got;
    for (const Case& c : cases) {
        Lines lines;
        genotypeClasses(lines.record(c.line), got);
        EXPECT_EQ(got, c.classes) << c.line;
    }
}

TEST(EvalRecord, Concordance)
{
    struct Case {
        const char* eval;
        const char* comp;
        bool concordant;
    };
    const Case cases[] = {
        {"chrA 10 . A G 50 PASS .", "chrA 10 . A G 50 PASS .", true},
        {"chrA 10 . A G 50 PASS .", "chrA 10 . G A 50 PASS .", true}, // REF and ALT swapped
        {"chrA 10 . A G 50 PASS .", "chrA 10 . A T 50 PASS .", false},
        {"chrA 10 . A G,T 50 PASS .", "chrA 10 . A T,G,C 50 PASS .", true}, // every eval allele in comp
        {"chrA 10 . A G,T 50 PASS .", "chrA 10 . A G,C 50 PASS .", false},
        {"chrA 10 . A G 50 PASS .", "chrA 10 . A G,T 50 PASS .", true},
        {"chrA 10 . C G 50 PASS .", "chrA 10 . A G,C 50 PASS .", true}, // REF among the comp ALTs
    };
    for (const Case& c : cases) {
        Lines lines;
        EXPECT_EQ(isConcordant(lines.record(c.eval), lines.record(c.comp)), c.concordant)
            << c.eval << " / " << c.comp;
    }
}

TEST(EvalRecord, SiteClassAndFilter)
{
    struct Case {
        const char* line;
        SiteClass cls;
        bool filtered;
    };
    const Case cases[] = {
        {"chrA 10 . A G 50 PASS . GT 0/1", kSitePolymorphic, false},
        {"chrA 10 . A G 50 . . GT 0/0 ./.", kSiteMonomorphic, false},
        {"chrA 10 . A G 50 LowQual . GT 1/1", kSiteFiltered, true},
        {"chrA 10 . A G 50 PASS .", kSitePolymorphic, false}, // sites only
        {"chrA 10 . A G 50 PASS . GT 1", kSiteMonomorphic, false}, // haploid: unparsable, not carrying
        {"chrA 10 . A . 50 LowQual . GT 0/1", kSiteNoCall, true},
    };
    for (const Case& c : cases) {
        Lines lines;
        const TrackRecord r = lines.record(c.line);
        EXPECT_EQ(siteClass(r), c.cls) << c.line;
        EXPECT_EQ(isFilteredRecord(*r.record), c.filtered) << c.line;
    }
    EXPECT_EQ(siteClass(TrackRecord{}), kSiteNoCall);
}

TEST(EvalRecord, TransitionsAreUpperCaseOnly)
{
    EXPECT_TRUE(isTransition('A', 'G'));
    EXPECT_TRUE(isTransition('G', 'A'));
    EXPECT_TRUE(isTransition('C', 'T'));
    EXPECT_TRUE(isTransition('T', 'C'));
    EXPECT_FALSE(isTransition('a', 'g'));
    EXPECT_FALSE(isTransition('A', 'C'));
    EXPECT_FALSE(isTransition('G', 'T'));
}

} // namespace
