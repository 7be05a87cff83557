// Merged input header: contig union and translation tables, header lines,
// read groups and samples, the problems reported before the one failure,
// read-group replacement, and reconciling the contigs with the reference.
// Inputs are header-only BAM files written here with the BAM writer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "tests/readdata/bam/bam_test_util.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/reads/ReadGroupModifier.h"
#include "readdata/bam/bamimpl.h"

namespace {

using Targets = std::vector<std::pair<std::string, uint32_t>>;

// The targets become the binary contig table and the text becomes the header text. The two are
// written independently, so a test can add @SQ lines to the text that the table does not have.
struct Input {
    Targets targets;
    std::string text; // header lines, each ending in a newline
};

// Tests erase or replace this line by its length at the start of the text, so it has to stay the
// first line that plain() writes.
const char* kHD = "@HD\tVN:1.6\tSO:coordinate\n";

// Every input is written to a real BAM file and opened again, so the merge sees what a reader
// delivers. The handles vector owns the readers; the raw pointers handed to ReadFileHeader are
// borrowed from it.
class HeaderTest : public ::testing::Test {
protected:
    bamtest::TempDir dir;
    std::vector<std::unique_ptr<BAMHandle>> handles;

    std::string write(const std::string& name, const Input& in)
    {
        std::string path = dir.file(name);
        std::vector<std::string> names;
        std::vector<char*> ptrs;
        std::vector<uint32_t> lens;
        for (auto& [n, l] : in.targets) {
            names.push_back(n);
            lens.push_back(l);
        }
        // The pointers are taken in a second loop, once names has stopped growing. Taken while it
        // still grew, they could be left dangling when the vector moves its strings.
        for (auto& n : names) ptrs.push_back(n.data());
        std::string text = in.text;
        // The header only points at the local vectors and strings, so it is valid until write()
        // returns and must not go through bam_header_destroy.
        bam_header_t h{};
        h.n_targets = int32_t(names.size());
        h.target_name = ptrs.data();
        h.target_len = lens.data();
        h.text = text.data();
        h.l_text = uint32_t(text.size());
        BAMImpl w(path);
        w.open("w");
        w.setHeader(&h);
        EXPECT_EQ(w.writeHeader(), 0);
        EXPECT_EQ(w.close(), 0);
        return path;
    }

    std::vector<BAMHandle*> open(const std::vector<Input>& inputs)
    {
        // Closes the readers of the previous call before their files are written again under the
        // same names. From here on path() refers to the new inputs.
        handles.clear();
        std::vector<BAMHandle*> v;
        for (size_t i = 0; i < inputs.size(); ++i) {
            handles.push_back(openBamHandle(write("in" + std::to_string(i) + ".bam", inputs[i]), nullptr, false));
            v.push_back(handles.back().get());
        }
        return v;
    }

    // Valid for the inputs of the latest open() or merge(); tests use it to build the file names
    // expected in messages.
    std::string path(size_t i) const { return handles[i]->path(); }

    // Merges the inputs; stderr and the failure text (empty on success).
    std::unique_ptr<ReadFileHeader> merge(const std::vector<Input>& inputs, std::string& err, std::string& failure,
                                          const std::vector<ReadHeaderModifier*>& mods = {})
    {
        auto v = open(inputs);
        std::unique_ptr<ReadFileHeader> h;
        failure.clear();
        // Capturing has to end on both outcomes, so the exception is caught here and control
        // reaches GetCapturedStderr either way. After a failure the returned pointer is null and
        // the message is in failure.
        testing::internal::CaptureStderr();
        try {
            h = std::make_unique<ReadFileHeader>(v, mods);
        } catch (const RuntimeError& e) {
            failure = e.what();
        }
        err = testing::internal::GetCapturedStderr();
        return h;
    }
};

// Writes @SQ lines that agree with the contig table, for example "@SQ\tSN:c1\tLN:1000" for {"c1",
// 1000}. Passing an empty rg gives a header without read groups.
Input plain(const Targets& t, const std::string& rg = "@RG\tID:r1\tSM:s1\n")
{
    std::string text = kHD;
    for (auto& [n, l] : t) text += "@SQ\tSN:" + n + "\tLN:" + std::to_string(l) + "\n";
    return {t, text + rg};
}

// Copies the names into strings, so that comparisons look at their contents and not at the
// pointers.
std::vector<std::string> contigNames(const ReadFileHeader& h)
{
    std::vector<std::string> v;
    for (const Contig& c : h.contigs) v.push_back(c.name);
    return v;
}

} // namespace

TEST_F(HeaderTest, IdenticalInputsMergeIntoOne)
{
    Input a = plain({{"c1", 1000}, {"c2", 500}});
    a.text += "@PG\tID:bwa\tPN:bwa\n@CO\tmade here\n@CO\n@XY\tA:1\n";
    std::string err, failure;
    auto h = merge({a, a}, err, failure);
    ASSERT_TRUE(h) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(h->contigs[1].length, 500u);
    EXPECT_EQ(h->rgLines, (std::vector<std::string>{"@RG\tID:r1\tSM:s1"}));
    // The two inputs have the same @PG line. pgLines keeps it once, while programLines keeps one
    // entry per input together with its index.
    EXPECT_EQ(h->pgLines, (std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"}));
    ASSERT_EQ(h->programLines.size(), 2u);
    EXPECT_EQ(h->programLines[1].inputIndex, 1);
    // A CO line without a tab is no header line at all.
    EXPECT_EQ(h->coLines, (std::vector<std::string>{"@CO\tmade here"}));
    EXPECT_EQ(h->otherLines, (std::vector<std::string>{"@XY\tA:1"}));
    ASSERT_EQ(h->readGroups.size(), 1u);
    const ReadGroup& rg = h->readGroups[0];
    EXPECT_STREQ(rg.id, "r1");
    EXPECT_STREQ(rg.sample, "s1");
    EXPECT_EQ(rg.sampleIndex, 0);
    EXPECT_EQ(rg.platform, nullptr);
    // The read group points back at the header that holds it, so it is usable only while that
    // header stays alive at this address.
    EXPECT_EQ(rg.header, h.get());
    ASSERT_EQ(h->samples.size(), 1u);
    EXPECT_STREQ(h->samples[0], "s1");
    EXPECT_EQ(h->sqInfo["c1"].firstLine, "@SQ\tSN:c1\tLN:1000");
}

TEST_F(HeaderTest, ContigUnionAndTranslationTables)
{
    std::string err, failure;
    auto h = merge({plain({{"1", 100}, {"2", 200}}), plain({{"2", 200}, {"3", 300}})}, err, failure);
    ASSERT_TRUE(h) << err;
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"1", "2", "3"}));
    // The outer index is the input and the inner one the merged tid; the value is the tid in that
    // input, or -1 if it lacks the contig. Input 1 lists "2" and "3" as 0 and 1, so for the merged
    // 1, 2, 3 its row is -1, 0, 1.
    EXPECT_EQ(h->inputTidMap[0], (std::vector<int>{0, 1, -1}));
    EXPECT_EQ(h->inputTidMap[1], (std::vector<int>{-1, 0, 1}));
    // This table runs the other way and is indexed by the input's own tid: tid 1 of input 1 is
    // "3".
    EXPECT_STREQ(h->inputContigNames[1][1], "3");
    EXPECT_EQ(h->inputContigNames[1][1], h->contigs[2].name); // the merged table's string
    EXPECT_EQ(h->getContigIndex("3"), 2);
    EXPECT_EQ(h->getContigIndex("4"), -1);
    EXPECT_EQ(h->getContigIndex(nullptr), -1);
}

TEST_F(HeaderTest, EveryProblemIsReportedBeforeOneFailure)
{
    // Each input carries several faults at once. This one has a read group without SM and one
    // without ID, and the line below adds an @SQ without SN and a second @SQ for c2 with M5 and
    // AH.
    Input a = plain({{"c1", 100}, {"c2", 50}}, "@RG\tID:r1\tSM:s1\n@RG\tID:r2\n@RG\tSM:x\n");
    a.text += "@SQ\tLN:5\n@SQ\tSN:c2\tLN:50\tM5:aaaa\tAH:*\n";
    Input b = plain({{"c1", 120}}, "@RG\tID:r1\tSM:other\n");
    // The 13 characters are the length of "SO:coordinate"; the rest of the @HD line stays.
    b.text.replace(b.text.find("SO:coordinate"), 13, "SO:queryname");
    b.text += "@SQ\tSN:c2\tLN:50\tM5:bbbb\n";
    Input c = plain({{"c3", 10}}, "");
    c.text.erase(0, std::strlen(kHD));
    std::string err, failure;
    auto h = merge({a, b, c}, err, failure);
    EXPECT_FALSE(h);
    // The exception carries a general text; the details went to stderr before it was thrown.
    EXPECT_EQ(failure, "Error: Invalid input BAM files");
    const std::string A = path(0), B = path(1), C = path(2);
    // Each message is searched for separately, so their order and any further messages are not
    // checked.
    for (const std::string& m : std::vector<std::string>{
             "Error: Incompatible contig length (c1) among input BAM files\n",
             "Error: Readgroup r2 from BAM file " + A + " has no SM tag\n",
             "Error: Readgroup from " + A + " does not have ID\n",
             "Error: BAM file " + A + " does not have SN at one @SQ line\n",
             "Error: BAM file " + B + " is not sorted by coordinate\n",
             "Error: BAM file " + B + " @SQ SN:c2 M5:bbbb does not match M5:aaaa from previous input files\n",
             "Error: Inconsistent AH tag in @SQ lines for SN:c2 in the input headers\n",
             "Error: The header line (@HD) is missing in BAM file " + C + "\n",
             "Error: There is no readgroup (@RG) in BAM file " + C + "\n",
             // One ID naming two samples would put reads under the wrong sample.
             "Error: Readgroup r1 with different samples (SM) is present in multiple bam files: " + A + ", " + B +
                 ".\n",
         })
        EXPECT_NE(err.find(m), std::string::npos) << m << "\n--- got:\n" << err;
}

TEST_F(HeaderTest, HeaderSortOrderIsRequired)
{
    // A missing SO counts as not sorted, and so does "Coordinate" with a capital: the value is
    // compared with case.
    struct Case {
        const char* hd;
        const char* message;
    } cases[] = {
        {"@HD\tVN:1.6\tSO:queryname\n", "is not sorted by coordinate"},
        {"@HD\tVN:1.6\n", "is not sorted by coordinate"},
        {"@HD\tVN:1.6\tSO:Coordinate\n", "is not sorted by coordinate"},
        {"", "The header line (@HD) is missing"},
    };
    for (const Case& c : cases) {
        Input in = plain({{"c1", 100}});
        in.text.replace(0, std::strlen(kHD), c.hd);
        std::string err, failure;
        EXPECT_FALSE(merge({in}, err, failure)) << c.hd;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(failure, "Error: Invalid input BAM files");
    }
}

TEST_F(HeaderTest, ReadGroupAttributeConflictOnlyWarns)
{
    std::string err, failure;
    auto h = merge({plain({{"c1", 100}}, "@RG\tID:r1\tSM:s\tLB:a\n"), plain({{"c1", 100}}, "@RG\tID:r1\tSM:s\tLB:b\n"),
                    plain({{"c1", 100}}, "@RG\tID:r1\tSM:s\tLB:a\n")},
                   err, failure);
    ASSERT_TRUE(h) << err;
    // There is one warning for the read group, not one per difference. It names all three files,
    // although the third agrees with the first.
    EXPECT_EQ(err, "Readgroup r1 with different attributes is present in multiple bam files: " + path(0) + ", " +
                       path(1) + ", " + path(2) + ".\n");
    // The attributes of the first input win, so LB stays "a".
    EXPECT_STREQ(h->readGroups[0].library, "a");
    EXPECT_EQ(h->rgLines.size(), 1u);
}

TEST_F(HeaderTest, ReadGroupLinesAreRebuiltWithoutPG)
{
    std::string err, failure;
    auto h = merge({plain({{"c1", 100}}, "@RG\tSM:s\tPG:bwa\tLB:l\tID:a\tPL:ILLUMINA\n")}, err, failure);
    ASSERT_TRUE(h) << err;
    // The line is put together again from the parsed attributes: ID first, the others in
    // alphabetical order, PG dropped. The order in the input file does not matter.
    EXPECT_EQ(h->rgLines, (std::vector<std::string>{"@RG\tID:a\tLB:l\tPL:ILLUMINA\tSM:s"}));
    EXPECT_EQ(h->readGroups[0].attributes.count("PG"), 0u);
    EXPECT_STREQ(h->readGroups[0].platform, "ILLUMINA");
    EXPECT_EQ(buildHeaderLine("RG", {{"SM", "s"}, {"ID", "a"}, {"LB", "l"}}), "@RG\tID:a\tLB:l\tSM:s");
    EXPECT_EQ(buildHeaderLine("CO", {{"X", ""}}), "@CO\tX:");
}

TEST_F(HeaderTest, ReadGroupLookupAndTidRemapping)
{
    std::string err, failure;
    auto h = merge({plain({{"c1", 100}, {"c2", 100}}), plain({{"c2", 100}})}, err, failure);
    ASSERT_TRUE(h) << err;

    // Builds a read named q1 without bases or CIGAR. The aux data is the RG tag, type Z, the value
    // and a closing zero byte, or nothing when rg is null. The returned pointer frees the record
    // with bam_destroy.
    auto record = [](const char* rg, int tid, int mtid) {
        bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
        std::string aux;
        if (rg) aux = std::string("RGZ") + rg + '\0';
        bam_build(b, "q1", 2, 0, tid, 5, 6, 60, 0, nullptr, mtid, 7, 0, 0, nullptr, nullptr, int(aux.size()),
                  reinterpret_cast<const uint8_t*>(aux.data()));
        return std::unique_ptr<bam1_t, void (*)(bam1_t*)>(b, bam_destroy);
    };
    // The second argument is the input the read came from; the messages below use it to name the
    // file.
    EXPECT_STREQ(h->getReadGroup(record("r1", 0, 0).get(), 1)->id, "r1");
    try {
        h->getReadGroup(record(nullptr, 0, 0).get(), 1);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Read q1 from " + path(1) + " has no readgroup\n");
    }
    {
        // A B-array whose count runs past the record hides the RG after it.
        bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
        // The array claims 0x10 = 16 one-byte elements, but fewer bytes follow, so the field
        // cannot be skipped to reach RG. The length is given explicitly because the zero bytes
        // would otherwise end the string early. The name "q1" with its terminator takes 3 bytes,
        // and with no CIGAR or bases the aux data starts at byte 3, as the message says.
        const std::string aux = std::string("XABc\x10\0\0\0RGZr1", 14) + '\0';
        bam_build(b, "q1", 2, 0, 0, 5, 6, 60, 0, nullptr, 0, 7, 0, 0, nullptr, nullptr, int(aux.size()),
                  reinterpret_cast<const uint8_t*>(aux.data()));
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> broken(b, bam_destroy);
        try {
            h->getReadGroup(broken.get(), 1);
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Read q1 from " + path(1) +
                                                 " has a malformed aux field at byte 3 of its record, so its readgroup "
                                                 "cannot be read\n");
        }
    }
    try {
        h->getReadGroup(record("zz", 0, 0).get(), 0);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: Read q1 from " + path(0) + " has a readgroup zz not present in the BAM header\n");
    }

    auto r = record("r1", 0, 0);
    h->remapTids(r.get(), 1); // input 1 numbers c2 as 0
    EXPECT_EQ(r->tid, 1);
    EXPECT_EQ(r->mtid, 1);
    // A record without a contig is left as it is, mate included: mtid stays 0, though mapping it
    // would have given 1.
    auto u = record("r1", -1, 0);
    h->remapTids(u.get(), 1);
    EXPECT_EQ(u->tid, -1);
    EXPECT_EQ(u->mtid, 0);
    // Input 1 has one contig, so mate tid 3 is out of range. The message gives the read's own
    // place with the merged name and a position counted from 1: c2 and 5 + 1 = 6.
    auto bad = record("r1", 0, 3);
    try {
        h->remapTids(bad.get(), 1);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Corrupt bam: read q1 at c2:6 has out of bound mate tid 3 in bam file " +
                                             path(1) + "\n");
    }
}

// ---- read-group replacement --------------------------------------------------

TEST(ReadGroupModifierTest, OptionParsing)
{
    // In the C++ source each backslash is doubled, so the input here is a, two backslashes, b.
    // Unknown escapes such as \q and a lone backslash at the end are kept as they stand.
    EXPECT_EQ(unescapeString("a\\\\b"), "a\\b");
    EXPECT_EQ(unescapeString("x\\ty\\nz\\q\\"), "x\ty\nz\\q\\");

    // The option is the old ID, an equals sign and the new attributes, separated by a written \t
    // that the parser turns into a tab. The second argument is the index of the input it applies
    // to.
    ReadGroupModifier m("rg1=ID:rg2\\tSM:x", 3);
    EXPECT_EQ(m.oldId, "rg1");
    EXPECT_EQ(m.newId, "rg2");
    EXPECT_TRUE(m.changesId);
    EXPECT_EQ(m.inputIndex, 3);
    EXPECT_EQ(m.newAttributes, (HeaderAttributes{{"ID", "rg2"}, {"SM", "x"}}));

    try {
        ReadGroupModifier bad("ID:rg2", 0);
        FAIL();
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Error: replace_rg: Invalid option \"ID:rg2\"\n");
    }
    try {
        ReadGroupModifier bad("rg1=SM:x\\tLB:y", 0);
        FAIL();
    } catch (const InvalidArgument& e) {
        // The message quotes the option as it was typed, with \t not yet turned into a tab.
        EXPECT_STREQ(e.what(), "Error: replace_rg: Invalid option \"rg1=SM:x\\tLB:y\", no ID for readgroup rg1\n");
    }

    ReadGroupModifier same("rg1=ID:rg1\\tSM:x", 0);
    EXPECT_FALSE(same.changesId);
    // With the ID unchanged the RG tags in the records are already right, so there is no read
    // transform and only the header changes.
    EXPECT_EQ(same.newReadTransform(), nullptr);
    HeaderAttributes a{{"ID", "rg1"}, {"SM", "x"}};
    // The result says whether the attributes were changed. Equal attributes, another input and
    // another line type each give false and leave them alone.
    EXPECT_FALSE(same.modify("RG", a, 0)); // already equal
    HeaderAttributes other{{"ID", "rg1"}, {"SM", "a"}};
    EXPECT_FALSE(same.modify("RG", other, 1)); // another input
    EXPECT_FALSE(same.modify("PG", other, 0));
    EXPECT_TRUE(same.modify("RG", other, 0));
    EXPECT_EQ(other, a);
}

TEST(ReadGroupModifierTest, TransformRewritesOnlyItsInput)
{
    // RG sits between XA and NM, so a rewrite that damages its neighbours or moves the field can
    // be seen. A null rg leaves the field out, while an empty string gives an RG with no value.
    auto make = [](const char* rg) {
        bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
        std::string aux = "XAZfirst";
        aux += '\0';
        if (rg) aux += std::string("RGZ") + rg + '\0';
        aux += std::string("NMi") + std::string(4, '\0');
        bam_build(b, "q", 1, 0, 0, 5, 6, 60, 0, nullptr, -1, -1, 0, 0, nullptr, nullptr, int(aux.size()),
                  reinterpret_cast<const uint8_t*>(aux.data()));
        return std::unique_ptr<bam1_t, void (*)(bam1_t*)>(b, bam_destroy);
    };
    // Returns "-" for a missing tag, to tell it apart from an RG that is present but empty.
    auto rg = [](bam1_t* b) {
        const uint8_t* t = bam_find_tag(b, "RG");
        return t ? std::string(bam_tag_string(t)) : std::string("-");
    };
    ReadGroupReadTransform t("rg1", "rg2", 0);
    EXPECT_EQ(t.label, "ReadGroupReadTransform");
    auto r = make("rg1");
    // The record is changed in place and the same pointer comes back, so the caller still owns it.
    EXPECT_EQ(t.filter(r.get(), 0), r.get());
    EXPECT_EQ(rg(r.get()), "rg2");
    // The field moves to the end of the aux data.
    EXPECT_EQ(bam_find_tag(r.get(), "RG") + 5, r->data + r->data_len);
    auto other = make("rg1");
    t.filter(other.get(), 1);
    EXPECT_EQ(rg(other.get()), "rg1");
    auto elsewhere = make("rg9");
    t.filter(elsewhere.get(), 0);
    EXPECT_EQ(rg(elsewhere.get()), "rg9");
    auto none = make(nullptr);
    t.filter(none.get(), 0);
    EXPECT_EQ(rg(none.get()), "-");

    // Adding a read group: records without RG or with an empty one get it.
    ReadGroupReadTransform add("", "new", 0);
    // The filters run on the clone, so the IDs and the input index have to be copied with it. The
    // caller owns the clone.
    std::unique_ptr<RawReadFilter> copy(add.clone(nullptr));
    auto n1 = make(nullptr), n2 = make(""), n3 = make("x");
    copy->filter(n1.get(), 0);
    copy->filter(n2.get(), 0);
    copy->filter(n3.get(), 0);
    EXPECT_EQ(rg(n1.get()), "new");
    EXPECT_EQ(rg(n2.get()), "new");
    EXPECT_EQ(rg(n3.get()), "x");
}

TEST_F(HeaderTest, ReplacedReadGroupsInTheMergedHeader)
{
    ReadGroupModifier rename("rg1=ID:rg2\\tSM:x", 0);
    ReadGroupModifier resample("rg1=ID:rg1\\tSM:y\\tLB:z", 1);
    // An empty old ID adds a read group. Input 2 has no @RG line at all, which fails the merge
    // when no modifier supplies one.
    ReadGroupModifier add("=ID:new\\tSM:s", 2);
    std::string err, failure;
    auto h = merge({plain({{"c", 10}}, "@RG\tID:rg1\tSM:a\n"), plain({{"c", 10}}, "@RG\tID:rg1\tSM:a\n"),
                    plain({{"c", 10}}, "")},
                   err, failure, {&rename, &resample, &add});
    ASSERT_TRUE(h) << err;
    // The changes are applied before the inputs are compared. Both files start with the same rg1,
    // yet each gets its own result and no conflict is reported.
    EXPECT_EQ(h->rgLines,
              (std::vector<std::string>{"@RG\tID:rg2\tSM:x", "@RG\tID:rg1\tLB:z\tSM:y", "@RG\tID:new\tSM:s"}));
    // rg1 is still known, because only input 0 renamed it; input 1 kept the ID and changed its
    // sample.
    EXPECT_EQ(h->readGroupIndex.count("rg1"), 1u);
    EXPECT_STREQ(h->readGroups[0].sample, "x");
    EXPECT_STREQ(h->readGroups[1].sample, "y");
    EXPECT_EQ(h->samples.size(), 3u);
    std::unique_ptr<RawReadFilter> t(rename.newReadTransform());
    EXPECT_NE(t, nullptr);
}

// ---- reconciling with the reference -------------------------------------------

namespace {
// The contigs keep the name pointers they are given, so callers pass string literals or other
// strings that outlive the result.
std::vector<Contig> reference(const std::vector<std::pair<const char*, uint32_t>>& v)
{
    std::vector<Contig> r;
    for (auto& [n, l] : v) r.push_back(Contig{n, 0, l});
    return r;
}
} // namespace

TEST_F(HeaderTest, ContigsFollowTheReferenceOrder)
{
    std::string err, failure;
    auto h = merge({plain({{"chr1", 100}, {"chr2", 200}}), plain({{"chr2", 200}})}, err, failure);
    ASSERT_TRUE(h) << err;
    testing::internal::CaptureStderr();
    int r = h->checkContigs(reference({{"chr2", 200}, {"chr1", 100}, {"chr3", 5}}));
    err = testing::internal::GetCapturedStderr();
    // The result is -1 because input 0 would need sorting again, but the merged contigs are
    // renumbered all the same. chr3 is not added: the reference orders the contigs and does not
    // extend them.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"chr2", "chr1"}));
    EXPECT_EQ(h->getContigIndex("chr2"), 0);
    EXPECT_EQ(h->getContigIndex("chr1"), 1);
    // Merged contig 0 is now chr2, which input 0 numbers 1, and merged contig 1 is chr1, its 0.
    EXPECT_EQ(h->inputTidMap[0], (std::vector<int>{1, 0}));
    EXPECT_EQ(h->inputTidMap[1], (std::vector<int>{0, -1}));
    // Only the input listing chr1 before chr2 is out of order, once.
    EXPECT_EQ(err, "Contigs in bam file " + path(0) +
                       " are not in the same order as the reference contigs. The input bam file need be sorted in "
                       "the reference order.\n");

    // Consistent orders that differ from the merged one are just renumbered.
    h = merge({plain({{"chr2", 200}}), plain({{"chr1", 100}, {"chr2", 200}})}, err, failure);
    ASSERT_TRUE(h) << err;
    // Merging appends contigs in the order they are first seen, so chr2 from input 0 leads.
    // Neither input contradicts the reference, hence the 0 below.
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"chr2", "chr1"}));
    EXPECT_EQ(h->checkContigs(reference({{"chr1", 100}, {"chr2", 200}, {"chr3", 5}})), 0);
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"chr1", "chr2"}));
    EXPECT_EQ(h->inputTidMap[0], (std::vector<int>{-1, 0}));
    EXPECT_EQ(h->inputTidMap[1], (std::vector<int>{0, 1}));
}

// After the reference check every way of asking for a tid agrees with the
// reference order: by name, by input tid, and the per-input table, whether
// the inputs were already in that order, had to be renumbered, or lost a
// contig to a lenient check.
TEST_F(HeaderTest, LookupsAgreeWithTheReferenceOrder)
{
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        std::vector<std::pair<const char*, uint32_t>> reference;
        bool lenient;
    } cases[] = {
        {"in order", {plain({{"a", 1}, {"b", 2}, {"c", 3}}), plain({{"b", 2}, {"c", 3}})},
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, false},
        {"renumbered", {plain({{"b", 2}, {"c", 3}}), plain({{"a", 1}, {"b", 2}})}, {{"a", 1}, {"b", 2}, {"c", 3}},
         false},
        {"one dropped", {plain({{"a", 1}, {"x", 9}, {"b", 2}})}, {{"a", 1}, {"b", 2}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err, failure;
        auto h = merge(c.inputs, err, failure);
        ASSERT_TRUE(h) << err;
        testing::internal::CaptureStderr();
        // The lenient flag lets a contig missing from the reference be dropped instead of failing
        // the check, which the third case needs for x.
        const int r = h->checkContigs(reference(c.reference), c.lenient);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0);
        // Works out the expected numbering independently: it walks the reference and counts the
        // contigs the header still has. The reference's d in the first case gets no number,
        // because no input has it.
        std::map<std::string, int> want;
        int tid = 0;
        for (const auto& [name, length] : c.reference)
            for (const Contig& m : h->contigs)
                if (std::strcmp(m.name, name) == 0) want[name] = tid++;
        ASSERT_EQ(h->contigs.size(), want.size());
        for (size_t i = 0; i < h->contigs.size(); ++i) EXPECT_EQ(want[h->contigs[i].name], int(i));
        for (size_t k = 0; k < c.inputs.size(); ++k) {
            // Builds the expected row by inverting the input's own order. In the last case a, x, b
            // are input tids 0, 1, 2 and x is dropped, so the row for merged a, b is 0, 2.
            std::vector<int> table(h->contigs.size(), -1);
            for (size_t t = 0; t < c.inputs[k].targets.size(); ++t) {
                const std::string& name = c.inputs[k].targets[t].first;
                // A dropped contig has to give -1 by name and by input tid alike.
                const int m = want.count(name) ? want[name] : -1;
                EXPECT_EQ(h->getContigIndex(name.c_str()), m) << name;
                EXPECT_EQ(h->mergedTid(int(k), int(t)), m) << name;
                if (m >= 0) table[size_t(m)] = int(t);
            }
            EXPECT_EQ(h->inputTidMap[k], table);
        }
    }
}

TEST_F(HeaderTest, ContigsMissingFromTheReferenceOrOfOtherLength)
{
    std::string err, failure;
    auto h = merge({plain({{"chr1", 1000}, {"chrX", 10}, {"chr2", 200}})}, err, failure);
    ASSERT_TRUE(h) << err;
    testing::internal::CaptureStderr();
    int r = h->checkContigs(reference({{"chr2", 200}, {"chr1", 1001}}));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "Error: Contig chr1 has different size in the bam files than in the reference\n"
                   "Error: Contig chrX from the bam files is not present in the reference\n");
    // Unlike a mere difference in order, a missing contig or a wrong length leaves the merged
    // table and its lookup untouched. Both problems are reported before the call returns.
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"chr1", "chrX", "chr2"})); // unchanged
    EXPECT_EQ(h->getContigIndex("chr2"), 2);
}

TEST_F(HeaderTest, InputOrdersReconciledWithoutReference)
{
    std::string err, failure;
    auto h = merge({plain({{"c2", 2}, {"c3", 3}}), plain({{"c1", 1}, {"c2", 2}}), plain({{"c4", 4}})}, err, failure);
    ASSERT_TRUE(h) << err;
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"c2", "c3", "c1", "c4"}));
    EXPECT_EQ(h->reconcileInputOrders(), 0);
    // Input 0 puts c2 before c3 and input 1 puts c1 before c2, which together give c1, c2, c3.
    // Nothing orders c4 against the others, and it stays last.
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
    EXPECT_EQ(h->inputTidMap[0], (std::vector<int>{-1, 0, 1, -1}));

    h = merge({plain({{"c1", 1}, {"c2", 2}}), plain({{"c2", 2}, {"c1", 1}})}, err, failure);
    ASSERT_TRUE(h) << err;
    // The two inputs contradict each other, so no common order exists and the merged order stays
    // as it was.
    EXPECT_EQ(h->reconcileInputOrders(), -1);
    EXPECT_EQ(contigNames(*h), (std::vector<std::string>{"c1", "c2"}));
}
