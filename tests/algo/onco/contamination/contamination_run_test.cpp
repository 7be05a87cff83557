// Driver runs of ContaminationModel on a hand-made pair: a random
// reference, reads written as SAM lines (samples TUMOR, NORMAL and a third
// one, OTHER) and a population VCF whose records exercise site selection.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "ContaminationBases.h"
#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/contamination/ContaminationModel.h"
#include "algo/onco/tnfilter/TNFilterTables.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

namespace fs = std::filesystem;
using testutil::sh;
using testutil::shq;

using contamtest::otherBase;
using contamtest::randomBases;

class ContaminationRun : public contamtest::RunFolder<ContaminationRun> {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) return;
        char tmpl[] = "/tmp/pel_contamination_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        c1_ = randomBases(3000, 5);
        const std::string c2 = randomBases(2000, 9);
        std::string fa = ">c1\n";
        for (size_t i = 0; i < c1_.size(); i += 60) fa += c1_.substr(i, 60) + "\n";
        fa += ">c2\n";
        for (size_t i = 0; i < c2.size(); i += 60) fa += c2.substr(i, 60) + "\n";
        testutil::writeFile(dir_ + "/ref.fa", fa);
        sh("samtools faidx " + shq(dir_ + "/ref.fa"));

        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@SQ\tSN:c2\tLN:2000\n"
                          "@RG\tID:tumor\tSM:TUMOR\n@RG\tID:normal\tSM:NORMAL\n@RG\tID:other\tSM:OTHER\n";
        int n = 0;
        // A read of len bases at 0-based pos matching the reference, with
        // base changes (0-based reference position -> base).
        auto read = [&](int pos, const std::string& rg, std::vector<std::pair<int, char>> changes = {},
                        int mapq = 60, const std::string& cigar = "100M", int flag = 0, int mpos = -1,
                        int isize = 0) {
            std::string seq;
            if (cigar == "100M") {
                seq = c1_.substr(size_t(pos), 100);
            } else { // 50M10D50M
                seq = c1_.substr(size_t(pos), 50) + c1_.substr(size_t(pos) + 60, 50);
            }
            for (auto [at, base] : changes) seq[size_t(at - pos)] = base;
            sam += 'r' + std::to_string(n++) + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) + "\t" +
                   std::to_string(mapq) + "\t" + cigar + (mpos < 0 ? "\t*\t0\t0\t" : "\t=\t" + std::to_string(mpos + 1) + "\t" + std::to_string(isize) + "\t") + seq + "\t" + std::string(100, 'I') +
                   "\tRG:Z:" + rg + "\n";
        };
        const int s1 = kSite1 - 1, s8 = kSite8 - 1;
        for (int p = 150; p < 800; p += 50) read(p, "tumor");
        read(160, "tumor", {{s1, otherBase(c1_[size_t(s1)])}});     // the alt base
        read(161, "tumor", {{s1, 'N'}});                             // counted nowhere
        read(162, "tumor", {{s1, otherBase(c1_[size_t(s1)], 2)}});  // another base
        read(163, "tumor", {{s1, otherBase(c1_[size_t(s1)])}}, 20); // low mapping quality
        read(170, "tumor", {}, 60, "50M10D50M");                     // deletion over site 1 (220..229)
        read(164, "other", {{s1, otherBase(c1_[size_t(s1)])}});     // a third sample
        // Read-through: a forward mate of a 15-base template; its bases past
        // 200 + 15 are adapter, so its alt base at site 1 does not count.
        read(200, "tumor", {{s1, otherBase(c1_[size_t(s1)])}}, 60, "100M", 0x1 | 0x20, 200, 15);
        // The same with a template of 101 bases: no clip, the ref base counts.
        read(200, "tumor", {}, 60, "100M", 0x1 | 0x20, 200, 101);
        read(165, "normal");
        read(166, "normal", {{s1, otherBase(c1_[size_t(s1)])}});
        read(s8 - 10, "normal", {{s8, otherBase(c1_[size_t(s8)])}});
        testutil::writeFile(dir_ + "/in.sam", sam);
        sh("samtools sort -o " + shq(dir_ + "/tn.bam") + " " + shq(dir_ + "/in.sam") + " 2>/dev/null && samtools index " +
           shq(dir_ + "/tn.bam"));

        // 1-based positions: the two sites, then records that are no site.
        auto ref = [](int p) { return std::string(1, c1_[size_t(p - 1)]); };
        auto alt = [](int p) { return std::string(1, otherBase(c1_[size_t(p - 1)])); };
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=2000>\n";
        const std::string afLine = "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Population allele frequency\">\n";
        const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        auto rec = [&](int p, const std::string& r, const std::string& a, const std::string& info) {
            return "c1\t" + std::to_string(p) + "\t.\t" + r + "\t" + a + "\t.\tPASS\t" + info + "\n";
        };
        std::string body;
        body += rec(kSite1, ref(kSite1), alt(kSite1), "AF=0.1");
        body += rec(301, ref(301), alt(301), "AF=0.1");                          // two records at one position
        body += rec(301, ref(301), otherBase(ref(301)[0], 2) + "", "AF=0.1");
        body += rec(401, ref(401), alt(401), "AF=0.01");                         // AF equal to min_af
        body += rec(451, ref(451), alt(451), "AF=0.2");                          // AF equal to max_af
        body += rec(501, ref(501) + c1_[501], ref(501), "AF=0.1");               // deletion
        body += rec(551, ref(551), ref(551) + "T", "AF=0.1");                    // insertion
        body += rec(601, ref(601), alt(601) + "," + otherBase(ref(601)[0], 2), "AF=0.1,0.1"); // multi-allelic
        body += rec(651, ref(651), alt(651) + alt(652), "AF=0.1");               // multi-base ALT
        body += rec(701, ref(701), alt(701), "non_cancer_AF=0.05;AF=0.3");       // AF itself out of range
        body += rec(kSite8, ref(kSite8), alt(kSite8), "non_cancer_AF=0.5;AF=0.1;AF_raw=0.7");
        writeVcf("af.vcf", vcf + afLine + columns + body);
        writeVcf("noaf.vcf", vcf + columns + body);
        // A record on a contig the reference lacks (declared, without one, is fine).
        writeVcf("c3.vcf", vcf + "##contig=<ID=c3,length=100>\n" + afLine + columns + body +
                               "c3\t10\t.\tA\tC\t.\tPASS\tAF=0.1\n");
    }
    // Standard error and status of a run in the work folder.
    testutil::Shell driver(const std::string& args, const std::string& threads = "1") const
    {
        return sh("cd " + shq(work_) + " && " + std::string(PEL_DRIVER_PATH) + " -t " + threads + " -r " +
                  shq(dir_ + "/ref.fa") + " -i " + shq(dir_ + "/tn.bam") + " --algo ContaminationModel " + args +
                  " 2>&1 >/dev/null");
    }

    static constexpr int kSite1 = 221; // 1-based
    static constexpr int kSite8 = 751;
};

} // namespace

TEST_F(ContaminationRun, PileupTablesCountWhatTheSitesSaw)
{
    const std::string af = shq(dir_ + "/af.vcf.gz");
    const auto r = driver("-v " + af + " --tumor_sample TUMOR --normal_sample NORMAL --tumor_pileup tp.tsv "
                          "--normal_pileup np.tsv --tumor_segments seg.tsv out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    // Site 1: tumour reads at 150, 200 and the five at 160..166 but the
    // deletion read and the third sample's; one alt, one other, one N,
    // one low-mapping-quality read and the deletion excluded; of the two
    // pairs the read-through one is clipped before the site.
    EXPECT_EQ(file("tp.tsv"), "#<METADATA>SAMPLE=TUMOR\n"
                              "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
                              "c1\t221\t3\t1\t1\t0.1\n"
                              "c1\t751\t2\t0\t0\t0.1\n");
    EXPECT_EQ(file("np.tsv"), "#<METADATA>SAMPLE=NORMAL\n"
                              "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
                              "c1\t221\t1\t1\t0\t0.1\n"
                              "c1\t751\t0\t1\t0\t0.1\n");
    // Too shallow for the depth filter: the row with 0 and 1, and no segment.
    EXPECT_EQ(file("out.tsv"), "sample\tcontamination\terror\nTUMOR\t0\t1\n");
    EXPECT_EQ(file("seg.tsv"), "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\n");
}

TEST_F(ContaminationRun, LowMappingQualityOnlyExcluded)
{
    // With min_map_qual 10 the low read counts as an alt read; with
    // min_base_qual above the reads' quality nothing is counted, but the
    // sites stay (reached by reads).
    const std::string af = shq(dir_ + "/af.vcf.gz");
    auto r = driver("-v " + af + " --tumor_sample TUMOR --min_map_qual 10 --tumor_pileup tp.tsv out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(file("tp.tsv").find("c1\t221\t3\t2\t1\t0.1\n"), std::string::npos) << file("tp.tsv");
    r = driver("-v " + af + " --tumor_sample TUMOR --min_base_qual 41 --tumor_pileup tp2.tsv out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(file("tp2.tsv").find("c1\t221\t0\t0\t0\t0.1\n"), std::string::npos) << file("tp2.tsv");
}

TEST_F(ContaminationRun, NormalPileupWithoutNormalIsIgnored)
{
    const auto r = driver("-v " + shq(dir_ + "/af.vcf.gz") + " --tumor_sample TUMOR --normal_pileup np.tsv out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(exists("np.tsv"));
    EXPECT_TRUE(exists("out.tsv"));
}

TEST_F(ContaminationRun, BadInputsLeaveNoTable)
{
    const std::string af = shq(dir_ + "/af.vcf.gz");
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {"--tumor_sample TUMOR out.tsv", "ContaminationModel: Germline population vcf (--vcf or -v) is required."},
        {"-v " + shq(dir_ + "/noaf.vcf.gz") + " --tumor_sample TUMOR out.tsv",
         "ContaminationModel: Population VCF file  " + dir_ + "/noaf.vcf.gz does not contain AF INFO field."},
        {"-v " + shq(dir_ + "/c3.vcf.gz") + " --tumor_sample TUMOR out.tsv",
         "ContaminationModel: contigs in vcf " + dir_ + "/c3.vcf.gz are not compatible with the reference"},
        {"-v " + af + " --tumor_sample TUMOR --min_af 0.3 --max_af 0.2 out.tsv",
         "ContaminationModel: max_af 0.2 has to be larger than min_af 0.3"},
        {"-v " + af + " --tumor_sample TUMOUR out.tsv", "ContaminationModel: Tumor sample name not found: TUMOUR."},
        {"-v " + af + " --tumor_sample TUMOR --normal_sample NORM out.tsv",
         "ContaminationModel: Normal sample name not found: NORM."},
        {"-v " + af + " --tumor_sample TUMOR --tumor_segments nodir/seg.tsv out.tsv",
         "ContaminationModel: cannot open file nodir/seg.tsv, No such file or directory"},
        {"-v " + af + " out.tsv", "ContaminationModel: Missing tumor sample name"},
        {"-v " + af + " --tumor_sample TUMOR", "ContaminationModel: missing output file"},
        {"-v " + af + " --tumor_sample TUMOR a.tsv b.tsv", "ContaminationModel: extra argument after output"},
        {"-v " + af + " --tumor_sample TUMOR --min_map_qual 256 out.tsv",
         "ContaminationModel: min_map_qual value 256 is out of range [0, 255]."},
        {"-v " + af + " --tumor_sample TUMOR --min_depth 4x out.tsv",
         "ContaminationModel: Invalid min_depth value 4x."},
        {"-v " + af + " --tumor_sample TUMOR --min_depth -1 out.tsv",
         "ContaminationModel: min_depth value -1 is not an integer >= 0."},
        {"-v " + af + " --tumor_sample TUMOR --max_af 1.5 out.tsv",
         "ContaminationModel: max_af value 1.5 is out of range [0.000000, 1.000000]."},
        {"-v " + af + " --tumor_sample TUMOR --bogus 1 out.tsv", "ContaminationModel: unknown option"},
    };
    testutil::writeFile(work_ + "/out.tsv", "earlier\n");
    for (const Case& c : cases) {
        const auto r = driver(c.args + " --tumor_pileup tp.tsv");
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(file("out.tsv"), "earlier\n") << c.args;
        EXPECT_FALSE(exists("tp.tsv")) << c.args;
        EXPECT_EQ(entries(), 1u) << c.args;
    }
}

TEST_F(ContaminationRun, SameTablesAtAnyThreadCountAndShardSize)
{
    const std::string args = "-v " + shq(dir_ + "/af.vcf.gz") +
                             " --tumor_sample TUMOR --normal_sample NORMAL --tumor_pileup tp.tsv --normal_pileup "
                             "np.tsv --tumor_segments seg.tsv out.tsv";
    ASSERT_EQ(driver(args).status, 0);
    const std::string tp = file("tp.tsv"), np = file("np.tsv");
    for (const char* shards : {"100/10", "237/33"}) {
        const auto r = sh("cd " + shq(work_) + " && " + std::string(PEL_DRIVER_PATH) + " -t 4 --traverse_param " +
                          shards + " -r " + shq(dir_ + "/ref.fa") + " -i " + shq(dir_ + "/tn.bam") +
                          " --algo ContaminationModel " + args + " 2>&1 >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(file("tp.tsv"), tp) << shards;
        EXPECT_EQ(file("np.tsv"), np) << shards;
    }
}

TEST_F(ContaminationRun, TablesReadByTheSomaticFilter)
{
    // A contamination and segmentation table as finish writes them, read
    // back through TNfilter's readers.
    const std::string cont = work_ + "/cont.tsv", seg = work_ + "/seg.tsv";
    FILE* f = std::fopen(cont.c_str(), "w");
    ASSERT_TRUE(ContaminationModel::writeContaminationTable(f, "TUMOR", 0.0123456789012, 0.002));
    std::fclose(f);
    ContaminationModel::PileupRecord a, b, c;
    a.contig = b.contig = "c1";
    c.contig = "c2";
    a.position = 99;
    b.position = 2000;
    c.position = 7;
    f = std::fopen(seg.c_str(), "w");
    ASSERT_TRUE(ContaminationModel::writeSegmentationTable(f, "TUMOR", {{a, b}, {c}}, {0.45, 0.3}));
    std::fclose(f);

    const auto contamination = readContaminationTable(cont);
    ASSERT_EQ(contamination.count("TUMOR"), 1u);
    EXPECT_DOUBLE_EQ(contamination.at("TUMOR"), 0.0123456789);
    const auto segments = readSegmentationTable(seg, "TUMOR");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].contig, "c1");
    EXPECT_EQ(segments[0].start, 99);
    EXPECT_EQ(segments[0].end, 2001);
    EXPECT_DOUBLE_EQ(segments[0].minorAlleleFraction, 0.45);
    EXPECT_EQ(segments[1].contig, "c2");
    EXPECT_DOUBLE_EQ(segments[1].minorAlleleFraction, 0.3);
}

// The walker frees cached reads only up to the lowest start of its engines:
// an engine that never moves its start keeps every read of the shard.
TEST_F(ContaminationRun, WindowsLetTheWalkerReleaseTheirReads)
{
    FAHandle ref((dir_ + "/ref.fa").c_str());
    DriverSettings settings;
    settings.inputs = {dir_ + "/tn.bam"};
    std::unique_ptr<ReadSource> reads = ReadCacheSource::open(settings);
    AlgoContext ctx;
    ctx.reference = &ref;
    ctx.reads = reads.get();
    std::vector<std::string> words = {"ContaminationModel", "-v",          dir_ + "/af.vcf.gz", "--tumor_sample",
                                      "TUMOR",              "--normal_sample", "NORMAL",       work_ + "/out.tsv"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ContaminationModel algo(ctx, static_cast<int>(words.size()), argv.data());
    algo.init();
    AlgoContext ectx = ctx;
    ReadCache* cache = readCacheOf(ectx);
    ectx.contig = cache->setContig("c1");
    ectx.shard = Shard{"c1", 0, 3000, 0, 0, nullptr};
    std::unique_ptr<Algo::Engine> engine(algo.newEngine(ectx));
    engine->begin();
    for (uint32_t from = 0; from < 3000; from += 100) {
        cache->fill(engine->start, from + 100);
        engine->exec(from, from + 100);
        EXPECT_GE(engine->start, from + 100) << from;
    }
    // Every read ends before 1000, so none is left once the walker moves on.
    cache->fill(engine->start, 3000);
    EXPECT_TRUE(cache->reads().empty());
    delete engine->done();
}
