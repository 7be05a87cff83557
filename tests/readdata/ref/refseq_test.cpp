/*
 * Checks how refGene text turns into a GeneList: integer lists are parsed, lines are filtered and
 * grouped by gene and by contig, and base ranges are then looked up among the kept transcripts.
 * The lines come from one builder whose defaults describe a transcript that load keeps, so a test
 * spells out just the columns it changes. Lookups depend on an earlier load that returned true. A
 * failing load is judged by its false result together with the exact text on stderr.
 */
#include "readdata/ref/RefSeq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::TempDir;

// One refGene line; fields not given take the values of a kept transcript.
std::string tx(const std::string& name, const std::string& gene, const std::string& contig = "chr1",
               const std::string& cds = "100\t400", const std::string& exons = "2\t100,300,\t200,400,",
               const std::string& stats = "cmpl\tincmpl", const std::string& frames = "0,1,")
{
    // cds, exons and stats carry their own tabs and fill 2, 3 and 2 columns, which brings the line
    // to the 16 that load requires; an override has to keep its number of tabs.
    return "0\t" + name + "\t" + contig + "\t+\t50\t500\t" + cds + "\t" + exons + "\t0\t" + gene + "\t" + stats +
           "\t" + frames + "\n";
}

TEST(RefSeq, ParseIntList)
{
    std::vector<int> v;
    char a[] = "10,20,";
    parseIntList(a, v);
    // The text after the last comma counts as an item and an empty item reads as 0, so two numbers
    // give three elements.
    EXPECT_EQ(v, (std::vector<int>{10, 20, 0}));
    char b[] = "-5";
    parseIntList(b, v);
    EXPECT_EQ(v, (std::vector<int>{-5}));
    char c[] = "";
    parseIntList(c, v);
    EXPECT_EQ(v, (std::vector<int>{0}));
}

TEST(RefSeq, LoadsCodingTranscriptsAndFindsGenes)
{
    TempDir dir;
    // NR_1 has a coding range of zero length and NM_unk an unk start status, which is what gets
    // them dropped.
    std::string text = "#bin\tname\n" + tx("NM_2", "G2") + tx("NM_1", "G") + tx("NM_1b", "G") +
                       tx("NR_1", "NC", "chr1", "100\t100") + tx("NM_unk", "U", "chr1", "100\t400", "2\t100,300,\t200,400,", "unk\tcmpl") +
                       tx("NM_3", "G3", "chr2", "100\t400", "3\t100,200,\t150,250,0", "cmpl\tcmpl", "0,0,0");
    std::string path = dir.file("refGene.txt");
    testutil::writeFile(path, text);
    GeneList genes;
    ASSERT_TRUE(genes.load(path.c_str()));
    ASSERT_EQ(genes.genesByIndex.size(), 3u); // NC and U are dropped
    // Indexes follow the first kept transcript of each gene, not the names.
    EXPECT_EQ(genes.genesByIndex[0]->name, "G2");
    EXPECT_EQ(genes.genesByIndex[1]->name, "G");
    EXPECT_EQ(genes.genesByIndex[2]->name, "G3");
    EXPECT_EQ(genes.byContig["chr1"].size(), 3u);
    EXPECT_EQ(genes.genes["G"].transcripts.size(), 2u);
    const auto* t3 = genes.byContig["chr2"][0];
    // NM_3 declares 3 exons but lists 2 starts; the 0 from the trailing comma makes up the count.
    EXPECT_EQ(t3->exonStarts, (std::vector<int>{100, 200, 0}));
    EXPECT_STREQ(t3->contig, "chr2");

    std::vector<GeneList::Gene*> found;
    EXPECT_TRUE(genes.findTranscripts("chr1", 150, 151, found, false));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->name, "G2");
    EXPECT_EQ(found[1]->name, "G");
    // The same range now gives one entry per transcript, so G appears twice; 3 rather than 5 shows
    // that the earlier matches were replaced.
    EXPECT_TRUE(genes.findTranscripts("chr1", 150, 151, found, true));
    EXPECT_EQ(found.size(), 3u);
    // Inside the transcripts but between their exons.
    EXPECT_FALSE(genes.findTranscripts("chr1", 200, 300, found, false));
    EXPECT_TRUE(found.empty());
    // Base 199 is the last of the exon [100, 200), so one shared base is enough, whereas 200 to
    // 300 only touches the exons at both ends.
    EXPECT_TRUE(genes.findTranscripts("chr1", 199, 201, found, false));
    EXPECT_FALSE(genes.findTranscripts("chrZ", 0, 1000, found, false));
}

TEST(RefSeq, MalformedLinesFailWithTheirMessage)
{
    TempDir dir;
    // The frames list has one value for 2 exons, and no trailing comma adds a 0 to hide it.
    const std::string line7 = tx("NM", "G", "chr1", "100\t400", "2\t100,300\t200,400", "cmpl\tcmpl", "0");
    const std::string lineNeg = tx("NM", "G", "chr1", "100\t400", "-1\t\t", "cmpl\tcmpl", "");
    const std::string lineStat = tx("NM", "G", "chr1", "100\t400", "2\t100,300\t200,400", "cmpl\tdone", "0,0");
    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {"\n", "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n"},
        {"a\tb\tc\n", "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n"},
        {lineStat, "Unknown cds stat descr at line \"" + lineStat.substr(0, lineStat.size() - 1) +
                       "\" in RefSeq file %s\n"},
        {line7, "Exon starts or ends or frames count does not match exonCount at line \"" +
                    line7.substr(0, line7.size() - 1) + "\" in RefSeq file %s\n"},
        // A negative exon count is malformed, not a size.
        {lineNeg, "Exon starts or ends or frames count does not match exonCount at line \"" +
                      lineNeg.substr(0, lineNeg.size() - 1) + "\" in RefSeq file %s\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = dir.file('g' + std::to_string(i++));
        testutil::writeFile(path, c.text);
        GeneList genes;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(genes.load(path.c_str()));
        std::string want = c.err;
        want.replace(want.find("%s"), 2, path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
    }
    GeneList none;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(none.load(dir.file("missing").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file " + dir.file("missing") + ", No such file or directory\n");
}

} // namespace
