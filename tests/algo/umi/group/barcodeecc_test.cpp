// Splitting families by UMI with the merge of single-member UMIs, the
// strand-suffixed (duplex) form, the value checks and design barcodes.
#include <gtest/gtest.h>

#include <map>

#include "algo/umi/group/BarcodeECC.h"
#include "base/Error.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace umitest;

namespace {

// Splits a family of reads by UMI into output clusters and checks the barcodes, sizes, notes and
// errors that come out. Most tests fill a Family, whose cluster holds the pointers handed out by
// its ReadSet, so the two are kept together. The model is then given the first read through init,
// which settles whether UMI values carry a strand suffix, before correctSingle reads the values of
// the whole cluster. The later tests call the distance, the string store and the design-barcode
// correction directly, then run that correction through the same split.
struct Family {
    ReadSet set;
    SingleReadCluster cluster;
    void add(const std::string& umi)
    {
        ReadSpec s;
        // The size is taken before the read is added, so names run r0, r1, r2; later tests look
        // for r1 and r2 in messages.
        s.name = 'r' + std::to_string(set.list.size());
        s.umi = umi;
        cluster.reads.push_back(set.add(s));
    }
};

// "UMI:size" per output cluster, in output order.
template <typename C>
std::string describe(const std::vector<C>& out)
{
    std::string s;
    // Each entry ends in a space, so expected strings do too, and no clusters give an empty
    // string.
    for (const auto& c : out) s += c.barcode + ":" + std::to_string(c.reads.size()) + " ";
    return s;
}

TEST(BarcodeECC, SplitCases)
{
    struct Case {
        const char* what;
        std::vector<std::string> umis;
        int32_t maxEdit; // negative: the plain model
        std::string expected;
    };
    // In the first case AAAT has one read and lies one base from AAAA, so 3 + 1 gives AAAA:4. Two
    // single members also merge, and there the later UMI names the family. In the duplex case the
    // -1 and -2 strands count as one UMI, which makes 2, and ACGA-TGCA adds the third read.
    const Case cases[] = {
        {"AAAT joins AAAA", {"AAAA", "AAAT", "CCCC", "AAAA", "CCCC", "AAAA"}, 1, "AAAA:4 CCCC:2 "},
        {"plain model", {"AAAA", "AAAT", "CCCC", "AAAA", "CCCC", "AAAA"}, -1, "AAAA:3 AAAT:1 CCCC:2 "},
        {"distance 0", {"AAAA", "AAAT", "CCCC", "AAAA"}, 0, "AAAA:2 AAAT:1 CCCC:1 "},
        {"two single members", {"AAAA", "AAAC"}, 1, "AAAC:2 "},
        {"other lengths never merge", {"AAAA", "AAAAT", "AAAA"}, 1, "AAAA:2 AAAAT:1 "},
        {"too far", {"AAAA", "AATT", "AAAA"}, 1, "AAAA:2 AATT:1 "},
        {"duplex halves", {"ACGT-TGCA-1", "ACGT-TGCA-2", "ACGA-TGCA-1", "ACGT-TGCATA-1"}, 1,
         "ACGT-TGCA:3 ACGT-TGCATA:1 "},
        {"one UMI", {"ACGT", "ACGT", "ACGT"}, 1, "ACGT:3 "},
        {"one UMI, plain model", {"ACGT", "ACGT"}, -1, "ACGT:2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Family f;
        for (const auto& u : c.umis) f.add(u);
        std::unique_ptr<BarcodeECCModelBase> model;
        if (c.maxEdit < 0)
            model = std::make_unique<BarcodeECCModelBase>("XR");
        else
            model = std::make_unique<BarcodeECCModelByMatch>("XR", c.maxEdit);
        // Must come before the split: the first read's value decides whether a trailing strand
        // digit is cut off, which the duplex case depends on.
        model->init(f.set.list[0], "Test");
        // The input's label follows the UMI; a family given to be moved
        // splits the same as one given to be copied, keeping key and position.
        for (const std::string label : {"", "6786a83e"})
            for (bool moved : {false, true}) {
                SCOPED_TRACE(label + (moved ? " moved" : " copied"));
                std::string expected;
                // Puts the label before each colon, so with label 6786a83e the entry "AAAA:4 "
                // becomes "AAAA-6786a83e:4 ".
                for (char ch : c.expected) expected += ch == ':' && !label.empty() ? "-" + label + ":" : std::string(1, ch);
                // A fresh copy for each run, because the moved form may leave its input emptied.
                SingleReadCluster in = f.cluster;
                in.barcode = label;
                in.key = 7;
                in.position = 42;
                std::vector<SingleReadCluster> out;
                if (moved)
                    model->correctSingle(std::move(in), out, nullptr);
                else
                    model->correctSingle(in, out, nullptr);
                EXPECT_EQ(describe(out), expected);
                for (const auto& o : out) {
                    EXPECT_EQ(o.key, 7);
                    EXPECT_EQ(o.position, 42);
                }
            }
    }
}

TEST(BarcodeECC, NotesOfMovedPairs)
{
    ReadSet set;
    PairedReadCluster in;
    in.barcode = "7f3a0c11";
    in.spanStart = 5;
    in.scores = {1, 2, 3, 4};
    // Three pairs share AAAA and the pair at index 1 differs in its last base, so that pair is the
    // one to move.
    const char* umis[] = {"AAAA", "AAAT", "AAAA", "AAAA"};
    for (const char* u : umis) {
        ReadSpec a;
        a.name = 'p' + std::to_string(in.reads.size());
        a.umi = u;
        a.flag = 0x41;
        // Copied before the flag and UMI change, so both mates share the name. The second mate's
        // UMI is emptied, and the pair is still placed by the first mate's value.
        ReadSpec b = a;
        b.flag = 0x81;
        b.umi = "";
        in.reads.emplace_back(set.add(a), set.add(b));
    }
    BarcodeECCModelByMatch model("XR", 1);
    std::deque<BarcodeMatchNote> notes;
    std::vector<PairedReadCluster> out;
    model.correctPaired(in, out, &notes);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].barcode, "AAAA-7f3a0c11");
    EXPECT_EQ(out[0].reads.size(), 4u);
    EXPECT_EQ(out[0].reads.back().first, in.reads[1].first); // the moved pair goes last
    EXPECT_EQ(out[0].spanStart, 5);
    EXPECT_EQ(out[0].scores, in.scores);
    // One pair moved, but each of its mates gets a note, first mate before second.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].read, in.reads[1].first);
    EXPECT_EQ(notes[1].read, in.reads[1].second);
    for (const auto& n : notes) {
        EXPECT_EQ(n.editDistance, 1);
        // The size of the AAAA family before the pair joined it, not the 4 it has afterwards.
        EXPECT_EQ(n.familySize, 3);
    }
}

TEST(BarcodeECC, InitDecidesTheValueForm)
{
    struct Case {
        const char* value;
        int32_t mode;
        bool throws;
    };
    // A dash and a digit at the end select mode 1, anything else that is not empty mode 0. ACGT-7
    // has that form but a strand digit that is refused, and -1 has no bases before its suffix. An
    // empty value leaves the mode at -1.
    const Case cases[] = {{"ACGT-7", 1, true}, {"ACGT-X", 0, false}, {"ACGT-1", 1, false}, {"-1", 1, true},
                          {"ACGT", 0, false},  {"", -1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ReadSpec s;
        s.name = "q";
        s.umi = c.value;
        auto r = makeRead(s);
        BarcodeECCModelBase model("XR");
        if (c.throws)
            EXPECT_THROW(model.init(r.get(), "Dedup"), RuntimeError);
        else
            EXPECT_NO_THROW(model.init(r.get(), "Dedup"));
        // Checked after a throw as well: for ACGT-7 the mode is already 1 when the value is
        // refused.
        EXPECT_EQ(model.mode(), c.mode);
    }
    ReadSpec s;
    s.umi = "ACGT-7";
    s.name = "bad";
    auto r = makeRead(s);
    BarcodeECCModelBase model("XR");
    try {
        model.init(r.get(), "Dedup");
        FAIL();
    } catch (const RuntimeError& e) {
        // The second argument of init becomes the prefix of the message, and the text ends in a
        // newline.
        EXPECT_STREQ(e.what(), "Error: Dedup: Invalid XR tag value ACGT-7 in read bad\n");
    }
}

TEST(BarcodeECC, EveryValueIsCheckedInSuffixMode)
{
    // A later value too short for the suffix form would give a negative
    // UMI length; it is refused, naming the read and the value.
    for (const char* bad : {"1", "AC", "ACGT", ""}) {
        SCOPED_TRACE(bad);
        Family f;
        // A good first value, so init chooses suffix mode and the bad value is met later, during
        // the split.
        f.add("ACGT-TGCA-1");
        f.add(bad);
        BarcodeECCModelByMatch model("XR", 1);
        model.init(f.set.list[0], "Test");
        ASSERT_EQ(model.mode(), 1);
        std::vector<SingleReadCluster> out;
        try {
            model.correctSingle(f.cluster, out, nullptr);
            FAIL();
        } catch (const RuntimeError& e) {
            const std::string msg = e.what();
            if (*bad) {
                EXPECT_NE(msg.find(std::string("value ") + bad + " in read r1"), std::string::npos) << msg;
            } else {
                // An empty value gets a shorter message, with neither the read nor the value in
                // it.
                EXPECT_EQ(msg, "Error: invalid XR tag\n");
            }
        }
        // Nothing was appended for r0 either, although its value is good.
        EXPECT_TRUE(out.empty());
    }
}

TEST(BarcodeECC, NoteTextIsCutNotOverflowed)
{
    setenv("debug_tag_match", "1", 1);
    Family f;
    // Longer than the note text can hold, so the message has to be cut.
    const std::string longUmi(300, 'A');
    f.add(longUmi);
    f.add(longUmi);
    f.add(std::string(299, 'A') + "C");
    BarcodeECCModelByMatch model("XR", 1);
    model.init(f.set.list[0], "Test");
    std::deque<BarcodeMatchNote> notes;
    std::vector<SingleReadCluster> out;
    model.correctSingle(f.cluster, out, &notes);
    ASSERT_EQ(notes.size(), 1u);
    // A length of 239 also shows that the cut text is still terminated.
    EXPECT_EQ(std::strlen(notes[0].text), 239u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(notes[0].text).rfind("r2 tag match AAAA", 0), 0u);
}

TEST(BarcodeECC, UmiDistance)
{
    EXPECT_EQ(umiDistance("ACGA-TGCA", "ACGT-TGCA", 1), 1);
    // One mismatch in each half gives 1, not 2: the halves are not added up.
    EXPECT_EQ(umiDistance("ACGA-TGCT", "ACGT-TGCA", 1), 1);
    // Both strings have nine characters, but the dash sits at another place, so the halves differ
    // in length and cannot be compared.
    EXPECT_EQ(umiDistance("ACGAA-GCA", "ACGT-TGCA", 1), INT32_MAX);
    EXPECT_EQ(umiDistance("AAAA", "ATTA", 0), 2);
}

TEST(BarcodeECC, StringStore)
{
    // With blocks of 8, the first two strings fill one block exactly.
    SmallStringStore store(8);
    const char* a = store.add("abcd", 4);
    const char* b = store.add("efgh", 4);
    const char* c = store.add("0123456789", 10); // larger than a block
    EXPECT_EQ(std::string(a, 4), "abcd");
    EXPECT_EQ(std::string(b, 4), "efgh");
    EXPECT_EQ(std::string(c, 10), "0123456789");
    // The strings lie back to back with no terminator between them, which is why the checks above
    // pass explicit lengths.
    EXPECT_EQ(b, a + 4);
    store.clear();
}

TEST(BarcodeECC, DesignBarcodes)
{
    BarcodeECCModelWithDesign model("XR");
    testing::internal::CaptureStderr();
    // Barcodes one base apart are refused, since a single misread base would turn one into the
    // other.
    EXPECT_FALSE(model.setDesignBarcodes({"AAAA", "AAAT"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ed_min = 1\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(model.setDesignBarcodes({"AAAA", "CCAA", "GGGG"}));
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(model.correct("AAAA"), "AAAA");
    EXPECT_STREQ(model.correct("ACAA"), "AAAA"); // shared by AAAA and CCAA: the first listed wins
    // An N counts as an ordinary mismatch.
    EXPECT_STREQ(model.correct("GGGN"), "GGGG");
    const char* unknown = "TTTT";
    // Compares pointers: a value with no close barcode comes back as the caller's own string.
    EXPECT_EQ(model.correct(unknown), unknown);
    std::string buf;
    // Each half is corrected by itself and the strand suffix is dropped from the result written to
    // buf.
    EXPECT_STREQ(model.correctInto("AAAT-GGGC-1", buf), "AAAA-GGGG");
    const char* plain = "AAAA-GGGG-1";
    // With nothing to correct, the input pointer is returned, so here the -1 suffix is still
    // there.
    EXPECT_EQ(model.correctInto(plain, buf), plain);
    const char* half = "AAAT";
    // Without a dash the value is handed back as it is, although correct would turn AAAT into
    // AAAA.
    EXPECT_EQ(model.correctInto(half, buf), half);

    BarcodeECCModelWithDesign learned("XR");
    testing::internal::CaptureStderr();
    // Pairs of count and sequence. The two frequent ones, 400 and 500, become the barcodes and
    // differ in four bases; those seen once or twice are dropped.
    EXPECT_TRUE(learned.learnDesignBarcodes({{1, "ACGT"}, {2, "AAAT"}, {400, "AAAA"}, {500, "CCCC"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "k_min = 1 cnt = 2\ned_min = 4\n");
    EXPECT_STREQ(learned.correct("AAAT"), "AAAA");
}

TEST(BarcodeECC, DesignCorrectionInSuffixMode)
{
    BarcodeECCModelWithDesign model("XR");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(model.setDesignBarcodes({"AAAA", "GGGG"}));
    testing::internal::GetCapturedStderr();
    Family f;
    f.add("AAAT-GGGG-1");
    f.add("AAAA-GGGG-2");
    model.init(f.set.list[0], "Test");
    std::vector<SingleReadCluster> out;
    model.correctSingle(f.cluster, out, nullptr);
    // AAAT is corrected to AAAA before the split, so the two strands end in one family of 2.
    EXPECT_EQ(describe(out), "AAAA-GGGG:2 ");
}

} // namespace
