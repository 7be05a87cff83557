// The candidate model: feature rows, feature selection, prediction with
// hand-written tree texts (scores worked out by hand), the model document,
// the training tables and their evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "algo/gbdt/GbdtPredictor.h"
#include "algo/sv/longread/SvModel.h"
#include "base/Error.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::vector<Contig> kContigs = {{"1", 0, 100000}, {"2", 0, 100000}};

// EXPECT_EQ compares the scores exactly, so this expression has to round to the same double as the
// predictor's own transform; an equal formula written differently can fail in the last bit.
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// maxFeature is the last index, not a count: 1 gives the names "f0 f1". The empty line at the end
// separates the header from the tree that the callers append.
std::string treeHeader(const std::string& version, int maxFeature, const std::string& objective = "binary sigmoid:1")
{
    std::string names, infos;
    for (int f = 0; f <= maxFeature; ++f) {
        names += (f ? " f" : "f") + std::to_string(f);
        infos += f ? " none" : "none";
    }
    return "tree\nversion=" + version + "\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=" +
           std::to_string(maxFeature) + "\nobjective=" + objective + "\nfeature_names=" + names +
           "\nfeature_infos=" + infos + "\n\n";
}

// One tree with one split on feature f: left leaf -1.5, right leaf 2.25.
std::string oneSplit(const std::string& version, int f, int decisionType, const std::string& threshold,
                     const std::string& cats = "", int maxFeature = 9)
{
    // A negative child is a leaf, -1 for leaf 0 and -2 for leaf 1. When cats is given, the caller
    // also has to pass a decision type with bit 0 set, which marks the split as categorical.
    std::string t = treeHeader(version, maxFeature) + "Tree=0\nnum_leaves=2\nnum_cat=" + (cats.empty() ? "0" : "1") +
                    "\nsplit_feature=" + std::to_string(f) + "\nsplit_gain=1\nthreshold=" + threshold +
                    "\ndecision_type=" + std::to_string(decisionType) +
                    "\nleft_child=-1\nright_child=-2\nleaf_value=-1.5 2.25\nleaf_weight=1 1\nleaf_count=1 1\n";
    // Bit n of the word in cat_threshold stands for category n, so "2" is the set {1}. The
    // threshold of such a split is the number of its set, here 0, not a value to compare with.
    if (!cats.empty()) t += "cat_boundaries=0 1\ncat_threshold=" + cats + "\n";
    if (version != "v2") t += "is_linear=0\n";
    return t + "shrinkage=1\n\n\nend of trees\n";
}

// A single-leaf tree: the same score for every row.
std::string stump(const std::string& leaf, int maxFeature = 9)
{
    return treeHeader("v3", maxFeature) +
           "Tree=0\nnum_leaves=1\nnum_cat=0\nsplit_feature=\nthreshold=\ndecision_type=\nleft_child=\nright_child=\n"
           "leaf_value=" + leaf + "\nshrinkage=1\n\n\nend of trees\n";
}

SvCandidateModel modelWith(const std::string& text)
{
    SvCandidateModel m;
    std::string why;
    EXPECT_TRUE(m.setBooster(text, why)) << why;
    return m;
}

SVCandidate candidate(uint32_t pos0, uint32_t pos1, int32_t len)
{
    SVCandidate c;
    c.contig0 = c.contig1 = 0;
    c.pos0 = pos0;
    c.pos1 = pos1;
    c.neg0 = true;
    c.neg1 = false;
    c.len = len;
    c.split = true;
    c.support = 7;
    return c;
}

TEST(SvFeatureRow, FromCandidates)
{
    struct Case {
        SVCandidate c;
        int32_t type, len;
        const char* why;
    };
    // Unchanged, each of these would be a deletion of 900 - 100 = 800. One field differs in each,
    // so the 20000 or 0 expected below comes from that field alone.
    SVCandidate twoContigs = candidate(100, 900, 0);
    twoContigs.contig1 = 1;
    SVCandidate sameSide = candidate(100, 900, 0);
    sameSide.neg1 = true;
    SVCandidate segment = candidate(100, 900, 0);
    segment.split = false;
    // Span minus len decides: 0 - 300 is negative, an insertion of 300; 500 - 0 is a deletion of
    // 500; 29000 reaches the limit of 20000 and is cut to it.
    const Case cases[] = {
        {candidate(1000, 1000, 300), 1, 300, "insertion: length beyond the span"},
        {candidate(1000, 1500, 0), 0, 500, "deletion: the span"},
        {candidate(1000, 1500, 500), 0, 0, "d = 0: deletion-like with len 0"},
        {candidate(1000, 30000, 0), 0, 20000, "a span of max_sv_size or more keeps max_sv_size"},
        {twoContigs, 0, 20000, "ends on two contigs"},
        {sameSide, 0, 20000, "one orientation"},
        {segment, 0, 0, "not split: len as before"},
    };
    for (const Case& k : cases) {
        SvFeatureRow row;
        makeFeatureRow(kContigs, 20000, k.c, row);
        EXPECT_EQ(row.type, k.type) << k.why;
        EXPECT_EQ(row.len, k.len) << k.why;
        EXPECT_EQ(row.cnt, 7) << k.why;
    }
    // The row length is 1500 - 1000 = 500, so the ratios are 50/500, 25/500 and 5/500. One
    // division rounds to the same double as the literal, which is why exact comparison works.
    SVCandidate c = candidate(1000, 1500, 0);
    c.sd_pos0 = 50;
    c.sd_pos1 = 25;
    c.sd_len = 5;
    SvFeatureRow row;
    makeFeatureRow(kContigs, 20000, c, row);
    EXPECT_EQ(row.label, "1:1000-1500");
    EXPECT_EQ(row.var_pos0_r, 0.1);
    EXPECT_EQ(row.var_pos1_r, 0.05);
    EXPECT_EQ(row.var_svlen_r, 0.01);
    SvFeatureRow zero;
    makeFeatureRow(kContigs, 20000, candidate(1000, 1500, 500), zero);
    EXPECT_EQ(zero.var_pos0_r, 0.0) << "len 0 leaves the ratios alone";
}

TEST(SvFeatureRow, DepthIsTheMeanOfTheNonZeroCounters)
{
    struct Case {
        uint64_t d[5];
        int32_t dp;
    };
    // The sum is divided by the number of non-zero counters, not by five: (10 + 20) / 2 = 15.
    // Without such a counter the depth is 0, and 6 / 5 is stored as 1.
    const Case cases[] = {{{10, 0, 20, 0, 0}, 15}, {{0, 0, 0, 0, 0}, 0}, {{1, 1, 1, 1, 2}, 1}};
    for (const Case& k : cases) {
        SVCandidate c = candidate(1000, 1500, 0);
        c.cov_near0 = k.d[0];
        c.cov_near1 = k.d[1];
        c.cov_far0 = k.d[2];
        c.cov_far1 = k.d[3];
        c.cov_mid = k.d[4];
        SvFeatureRow row;
        makeFeatureRow(kContigs, 20000, c, row);
        EXPECT_EQ(row.dp, k.dp);
    }
}

TEST(SvFeatureSelection, CatalogueOrderAndCategoricalPositions)
{
    SvCandidateModel m;
    ASSERT_EQ(m.features.size(), 10u);
    EXPECT_EQ(categoricalFeatureList(m), "0");
    // Selection ignores the order of the names and skips an unknown one. index remains the
    // catalogue number, so dp keeps 3 although it is now in second place.
    selectFeatures(m, {"dp", "type", "not_a_feature"});
    ASSERT_EQ(m.features.size(), 2u);
    EXPECT_EQ(m.features[0].index, 0);
    EXPECT_TRUE(m.features[0].categorical);
    EXPECT_EQ(m.features[1].index, 3);
    EXPECT_FALSE(m.features[1].categorical);
    EXPECT_EQ(categoricalFeatureList(m), "0");
    selectFeatures(m, {"len", "dp"});
    EXPECT_EQ(categoricalFeatureList(m), "");
    // Each selection starts from the whole catalogue: type is back although the call before left
    // it out, and it still comes before len.
    selectFeatures(m, {"len", "type"});
    EXPECT_EQ(categoricalFeatureList(m), "0");
}

// len holds the row's own number, so a matrix built from len alone shows which rows were taken and
// in what order. A predict of 9 is neither class and marks a row that was left alone.
SvFeatureTable tableOfFlags(const std::vector<int32_t>& flags, int32_t predict = 9)
{
    SvFeatureTable t;
    for (int32_t f : flags) {
        SvFeatureRow r;
        r.flag = f;
        r.predict = predict;
        r.len = int32_t(t.size());
        t.push_back(r);
    }
    return t;
}

TEST(SvPredict, MatrixOrderAndUntouchedRows)
{
    SvCandidateModel m;
    selectFeatures(m, {"len"});
    SvFeatureTable t = tableOfFlags({7, 0, 1, 2, 7, 3, 1, 6});
    std::vector<double> X;
    EXPECT_EQ(buildFeatureMatrix(m, t, true, X), 4u);
    EXPECT_EQ(X, (std::vector<double>{2, 6, 0, 4})) << "flag-1 rows, then flag-7 rows";
    std::vector<float> Y;
    // Y has to line up with X, since entry i labels row i of the matrix: 0 for rows 2 and 6 with
    // flag 1, then 1 for rows 0 and 4 with flag 7.
    buildLabels(t, Y);
    EXPECT_EQ(Y, (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(buildFeatureMatrix(m, t, false, X), 8u);

    // A dummy model keeps every row of the matrix; others keep their value.
    predict(m, t, true);
    const std::vector<int32_t> want = {1, 9, 1, 9, 1, 9, 1, 9};
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].predict, want[i]) << i;
    // The stump would score sigmoid(3), about 0.95, and set 1; with no row of flag 1 or 7 the
    // matrix is empty and the 9 stays.
    SvFeatureTable none = tableOfFlags({0, 2, 3, 6});
    predict(modelWith(stump("3", 0)), none, true);
    for (const SvFeatureRow& r : none) EXPECT_EQ(r.predict, 9);
    SvFeatureTable empty;
    predict(m, empty, false);
    EXPECT_TRUE(empty.empty());
}

TEST(SvPredict, HandWrittenTreesScoreAsWorkedOut)
{
    // Rows: (type, len, ...); the split texts read feature 0 (type) or 1 (len).
    const double L = sigmoid(-1.5), R = sigmoid(2.25);
    struct Case {
        std::string text;
        int32_t type;
        int32_t len;
        double want;
        const char* why;
    };
    // L is about 0.18 and R about 0.90, so the branch taken also shows in the class. The decision
    // type is a bit field: 1 categorical, 2 default left, 4 missing zero, hence 6 for the last two
    // together.
    const Case cases[] = {
        {stump("0.75"), 0, 5, sigmoid(0.75), "a stump"},
        {stump("-0.25"), 1, 5, sigmoid(-0.25), "a stump below 0.5"},
        {oneSplit("v2", 1, 0, "100"), 0, 100, L, "version 2: a tie goes left"},
        {oneSplit("v3", 1, 0, "100"), 0, 101, R, "version 3: above goes right"},
        {oneSplit("v4", 1, 0, "100"), 0, 7, L, "version 4"},
        {oneSplit("v3", 0, 1, "0", "2"), 1, 5, L, "categorical: type 1 is in the set {1}"},
        {oneSplit("v3", 0, 1, "0", "2"), 0, 5, R, "categorical: type 0 is not"},
        {oneSplit("v3", 1, 6, "100"), 0, 0, L, "missing zero, default left: len 0 goes left"},
        {oneSplit("v3", 1, 4, "-100"), 0, 0, R, "missing zero, default right: len 0 goes right"},
    };
    for (const Case& k : cases) {
        SvCandidateModel m = modelWith(k.text);
        SvFeatureTable t(1);
        t[0].type = k.type;
        t[0].len = k.len;
        std::vector<double> X;
        buildFeatureMatrix(m, t, false, X);
        gbdt::Predictor p(*m.booster());
        double score = 0;
        p.predict(X.data(), 1, X.size(), &score);
        EXPECT_EQ(score, k.want) << k.why;
        predict(m, t, false);
        EXPECT_EQ(t[0].predict, k.want > 0.5 ? 1 : 0) << k.why;
    }
    // Exactly 0.5 predicts 0.
    SvFeatureTable t(3);
    // sigmoid(0) is 1 / (1 + 1), exactly 0.5 with no rounding; class 1 needs a score strictly
    // above it.
    predict(modelWith(stump("0")), t, false);
    for (const SvFeatureRow& r : t) EXPECT_EQ(r.predict, 0);
}

TEST(SvPredict, BadTreesAreRefused)
{
    struct Case {
        std::string text;
        const char* why;
    };
    std::string multi = stump("1");
    // 26 is the length of the text searched for. If the default objective of treeHeader changes,
    // find fails and replace throws.
    multi.replace(multi.find("objective=binary sigmoid:1"), 26, "objective=multiclass num_class:1");
    const std::string good = oneSplit("v3", 1, 0, "100");
    // The third text splits on feature 1 and is still refused: the highest index named in its
    // header, 12, counts, and the model offers 0 to 9.
    const Case cases[] = {
        {good.substr(0, good.size() / 2), "GBDT model"},
        {multi, "not binary trees with a sigmoid"},
        {oneSplit("v3", 1, 0, "100", "", 12), "read feature 12 of a model with 10 features"},
        {"not a model", "GBDT model"},
    };
    for (const Case& k : cases) {
        SvCandidateModel m;
        std::string why;
        EXPECT_FALSE(m.setBooster(k.text, why));
        EXPECT_NE(why.find(k.why), std::string::npos) << why;
        EXPECT_FALSE(m.hasBooster());
    }
}

TEST(SvModelDocument, KeysInOrderAndTheNul)
{
    SvCandidateModel m = modelWith(stump("0.5"));
    m.model_id = "m1";
    m.model_version = kSvModelVersion;
    const std::string doc = modelDocument(m);
    // The keys stand in byte order, where capitals come before small letters, so LGBM and
    // ModelType precede features.
    const size_t a = doc.find("\"LGBM\""), b = doc.find("\"ModelType\""), c = doc.find("\"features\""),
                 d = doc.find("\"model_id\""), e = doc.find("\"model_version\"");
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << doc;
    EXPECT_EQ(doc.find("other_options"), std::string::npos);
    EXPECT_NE(doc.find("end of trees\\n\\u0000\""), std::string::npos);
    SvCandidateModel back;
    readModelDocument(back, doc, "x.model");
    EXPECT_EQ(back.boosterText(), m.boosterText());
    EXPECT_EQ(back.model_id, "m1");
    EXPECT_EQ(back.features.size(), 10u);

    // Without a booster the document holds no tree text, whose own spaces would defeat the
    // compactness check below.
    SvCandidateModel three;
    selectFeatures(three, {"dp", "type", "len"});
    three.other_options["call_mode"] = "1";
    const std::string d3 = modelDocument(three);
    EXPECT_NE(d3.find("\"features\":\"type,len,dp\""), std::string::npos) << d3;
    EXPECT_NE(d3.find("\"other_options\":{\"call_mode\":\"1\"}"), std::string::npos) << d3;
    EXPECT_EQ(d3.find_first_of(" \n"), std::string::npos) << "compact";
    SvCandidateModel back3;
    readModelDocument(back3, d3, "x.model");
    ASSERT_EQ(back3.features.size(), 3u);
    EXPECT_EQ(back3.features[2].index, 3);
    EXPECT_EQ(back3.other_options.at("call_mode"), "1");
    EXPECT_FALSE(back3.hasBooster());
}

TEST(SvModelDocument, ReaderRules)
{
    const std::string tree = stump("1", 9);
    // The smallest document that loads; each of its three keys is required, as the cases that
    // leave one out show.
    auto doc = [&](const std::string& extra) {
        return std::string("{\"features\":\"\",\"model_id\":\"m\",\"model_version\":20220801") + extra + "}";
    };
    struct Case {
        std::string json;
        const char* error; // null: loads
    };
    // dump() turns the newlines and the NUL into valid JSON escapes. The NUL is added as a counted
    // string, because a "\0" literal would read as empty.
    nlohmann::json lgbm = tree.substr(0, tree.size() / 2);
    nlohmann::json full = tree + std::string(1, '\0');
    // The version check is an upper bound: 20220801 loads and 20220802 does not, while 1 is
    // accepted further down.
    const Case cases[] = {
        {doc(""), nullptr},
        {"{\"features\":\"\",\"model_id\":\"m\",\"model_version\":20220802}", "version 20220802 is not supported"},
        {"{\"features\":\"\",\"model_version\":1}", "is invalid, model_id is missing"},
        {"{\"features\":\"\",\"model_id\":\"m\"}", "is invalid, model_version is missing"},
        {"{\"model_id\":\"m\",\"model_version\":1}", "is invalid, features is missing"},
        {"{\"features\":\"\",\"model_id\":\"m\",\"model_version\":-1}", "not an unsigned integer"},
        {"{\"features\":\"x,y\",\"model_id\":\"m\",\"model_version\":1}", "features selects no feature"},
        {"{\"features\":\"\",\"model_id\":", "x.model is corrupted, "},
        {doc(",\"LGBM\":" + lgbm.dump()), "x.model is invalid, GBDT model"},
        {doc(",\"LGBM\":" + full.dump()), nullptr},
        {doc(",\"other_options\":{\"a\":1}"), "type must be string"},
    };
    for (const Case& k : cases) {
        SvCandidateModel m;
        if (!k.error) {
            EXPECT_NO_THROW(readModelDocument(m, k.json, "x.model")) << k.json;
            continue;
        }
        try {
            readModelDocument(m, k.json, "x.model");
            ADD_FAILURE() << "loaded " << k.json;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("DiveZadaRE: ", 0), 0u) << e.what();
        }
    }
    SvCandidateModel twice;
    readModelDocument(twice, doc(""), "x.model");
    // A model can be read into once: the same text that has just loaded is refused the second
    // time.
    EXPECT_THROW(readModelDocument(twice, doc(""), "x.model"), RuntimeError);
    // len,cnt,len selects len and cnt in catalogue order.
    SvCandidateModel lc;
    readModelDocument(lc, "{\"features\":\"len,cnt,len\",\"model_id\":\"m\",\"model_version\":1}", "x.model");
    ASSERT_EQ(lc.features.size(), 2u);
    EXPECT_EQ(lc.features[0].index, 1);
    EXPECT_EQ(lc.features[1].index, 2);
}

TEST(SvSplitText, Pieces)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V want;
    };
    // Empty pieces at the start and in the middle are kept, but one after the last separator is
    // dropped, so "," gives only the piece before the comma.
    const Case cases[] = {{"", V{}},          {"a", V{"a"}},         {"a,,b", V{"a", "", "b"}},
                          {",a", V{"", "a"}}, {"a,", V{"a"}},        {",", V{""}},
                          {"ab,cd", V{"ab", "cd"}}};
    for (const Case& k : cases) EXPECT_EQ(splitText(k.text, ','), k.want) << k.text;
}

TEST(SvFeatureTable, LineRoundTripAndLenientFields)
{
    SvFeatureRow r;
    r.flag = 7;
    r.label = "1:100-200";
    r.type = 1;
    r.len = 100;
    r.cnt = 3;
    r.dp = 20;
    r.var_pos0 = 1.5;
    r.var_pos0_r = 0.015;
    r.predict = 1;
    const std::string line = featureRowLine(r);
    EXPECT_EQ(line, "7,1:100-200,1,100,3,20,1.500000,0.000000,0.000000,0.015000,0.000000,0.000000,1\n");
    SvFeatureRow back;
    ASSERT_TRUE(parseFeatureRow(line.substr(0, line.size() - 1), back));
    EXPECT_EQ(featureRowLine(back), line);

    SvFeatureRow lenient;
    // A number is read from the leading part of its field: "1z" gives 1 and "0.5abc" gives 0.5,
    // while "x7" and an empty field give 0. The fourteenth field is ignored.
    ASSERT_TRUE(parseFeatureRow("x7,l,1z,,3,4,0.5abc,,,,,,1,extra", lenient));
    EXPECT_EQ(lenient.flag, 0);
    EXPECT_EQ(lenient.type, 1);
    EXPECT_EQ(lenient.len, 0);
    EXPECT_EQ(lenient.var_pos0, 0.5);
    EXPECT_EQ(lenient.predict, 1);
    // Unlike splitText, the column count includes an empty last field; the same line without the
    // final comma has twelve and fails.
    ASSERT_TRUE(parseFeatureRow("1,l,0,0,0,0,0,0,0,0,0,0,", lenient)) << "13 fields, the last empty";
    CaptureStderr();
    EXPECT_FALSE(parseFeatureRow("1,l,0,0,0,0,0,0,0,0,0,0", lenient));
    EXPECT_EQ(GetCapturedStderr(), "parse candidate data failed due to column size 12\n");
}

TEST(SvFeatureTable, ReadingStopsAtABadHeaderOrCutLine)
{
    testutil::TempDir dir("pel_sv_table");
    const std::string header = std::string(kFeatureTableHeader) + "\n";
    const std::string row1 = "1,a,0,0,0,0,0,0,0,0,0,0,0\n", row7 = "7,b,0,0,0,0,0,0,0,0,0,0,0\n";
    struct Case {
        std::string text;
        size_t rows;
        bool ok;
        std::string err;
    };
    // Rows read before a cut line stay in the table although the result is false. A short row is
    // reported and skipped, and reading goes on. The carriage return counts as part of the header
    // line, so that header does not match.
    const Case cases[] = {
        {header + row1 + row7, 2, true, ""},
        {header + row1 + "7,b,0", 1, false, "Incomplete line (without EOL) for line 2 7,b,0\n"},
        {std::string(kFeatureTableHeader) + "\r\n" + row1, 0, false, "Mismatched header\n"},
        {"", 0, true, ""},
        {header + "1,short\n" + row7, 1, true, "parse candidate data failed due to column size 2\n"},
    };
    for (const Case& k : cases) {
        const std::string path = dir.file("t.csv");
        testutil::writeFile(path, k.text);
        SvFeatureTable t;
        CaptureStderr();
        const bool ok = readFeatureTable(path, t);
        EXPECT_EQ(GetCapturedStderr(), k.err);
        EXPECT_EQ(ok, k.ok);
        EXPECT_EQ(t.size(), k.rows);
    }
    SvFeatureTable t;
    try {
        readFeatureTable(dir.file("absent.csv"), t);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "DiveZadaRE: can't open signature align file ");
    }
}

TEST(SvEvaluate, CountsAndScore)
{
    SvFeatureTable t = tableOfFlags({1, 1, 7, 7, 3, 0});
    // Flags 1 and 7 each meet both predictions once, which puts 1 into each of the four counts.
    // The last two rows predict 1 but are not counted, because of their flags 3 and 0.
    const int32_t predicts[] = {1, 0, 1, 0, 1, 1};
    for (size_t i = 0; i < t.size(); ++i) t[i].predict = predicts[i];
    const SvEvaluation e = evaluateRows(t);
    EXPECT_EQ(e.counts[0], 1);
    EXPECT_EQ(e.counts[1], 1);
    EXPECT_EQ(e.counts[2], 1);
    EXPECT_EQ(e.counts[3], 1);
    EXPECT_EQ(e.n, 4);
    EXPECT_EQ(e.score, 0.5);
    // With nothing to count the score is 0, not the NaN of 0 / 0.
    const SvEvaluation none = evaluateRows(tableOfFlags({0, 3}));
    EXPECT_EQ(none.n, 0);
    EXPECT_EQ(none.score, 0.0);
}

} // namespace
