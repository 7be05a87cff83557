// The model-assisted caller's GVCF reference confidence on hand-made reads
// over the example reference: which clips and bases count, the indel cap,
// deletions and the bases next to an indel.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/core/ReadSource.h"
#include "algo/vcall/halvane/Halvane.h"
#include "base/LogSpace.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

// A read source that holds nothing: the engine under test is handed clips.
class NoReads : public ReadSource {
public:
    std::unique_ptr<ReadSource> clone(FAHandle*) const override { return std::make_unique<NoReads>(); }
    const std::vector<Contig>& contigs() const override { return none; }
    void setContig(const char*) override {}
    void fill(uint32_t, uint32_t) override {}
    size_t fetchNoCoor(size_t) override { return 0; }
    int64_t readsTaken() const override { return 0; }
    int64_t readCount() const override { return 0; }
    bool countsReads() const override { return false; }
    int checkContigs(const std::vector<Contig>&) const override { return 0; }
    std::vector<Contig> none;
};

uint32_t op(uint32_t len, uint32_t code) { return len << 4 | code; }

struct SimRead {
    std::string bases;
    std::vector<char> quals;
    std::vector<uint32_t> cigar;
    Read read;
    SimRead(int pos, std::string b, std::vector<uint32_t> ops, const ReadGroup* rg, char q = 30)
        : bases(std::move(b)), quals(bases.size(), q), cigar(std::move(ops))
    {
        int span = 0;
        for (uint32_t c : cigar)
            if ((c & 0xf) == 0 || (c & 0xf) == 2) span += int(c >> 4);
        read.pos = pos;
        read.end = pos + span;
        read.bases = bases.data();
        read.quals = quals.data();
        read.l_qseq = int32_t(bases.size());
        read.cigar = cigar.data();
        read.n_cigar = int32_t(cigar.size());
        read.source = rg;
        read.mapq = 60;
    }
    ReadClip clip() const
    {
        ReadClip c;
        c.read = const_cast<Read*>(&read);
        c.qstart = 0;
        c.qend = read.l_qseq;
        c.rstart = uint32_t(read.pos);
        c.rend = uint32_t(read.end);
        return c;
    }
};

// An engine over chrA [1000, 1200) of the example reference, GVCF mode.
struct RefConf {
    AlgoContext ctx;
    Contig contig{"chrA", 0, 200000};
    NoReads reads;
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<Halvane> hv;
    std::unique_ptr<Halvane::Engine> engine;
    ReadGroup rg;
    std::string ref;

    RefConf()
    {
        initLog10Cache<double>(64);
        fa = std::make_unique<FAHandle>((std::string(PEL_SOURCE_DIR) + "/examples/ref.fa").c_str());
        ctx.reference = fa.get();
        ctx.reads = &reads;
        ctx.contig = &contig;
        ctx.shard.contig = "chrA";
        ctx.shard.start = 0;
        ctx.shard.end = 200000;
        char a0[] = "Halvane", a1[] = "--emit_mode", a2[] = "gvcf", a3[] = "out.g.vcf.gz";
        char* argv[] = {a0, a1, a2, a3, nullptr};
        hv = std::make_unique<Halvane>(ctx, 4, argv);
        hv->samples = {"S1"};
        hv->inputSampleOf = hv->outputSampleOf = {0};
        rg.sampleIndex = 0;
        engine.reset(static_cast<Halvane::Engine*>(hv->newEngine(ctx)));
        ref.resize(200);
        EXPECT_EQ(fa->read("chrA", 1000, 1200, ref.data()), 200);
        engine->setWindow(1000, std::vector<char>(ref.begin(), ref.end()));
        engine->resetRefConfidence(200);
    }
    void compute(const std::vector<ReadClip>& clips)
    {
        engine->computeRefConfidence(1000, 1200, 1000, 1200, clips, 6, 10);
    }
};

TEST(HalvaneRefConfidence, ClipsQualitiesAndTheIndelCap)
{
    struct Case {
        const char* what;
        int length; // bases of each read, from 1050
        int count;  // reads
        char qual;
        int depth; // at 1055
        int informative;
    };
    const Case cases[] = {
        {"9 bases are too few", 9, 1, 30, 0, 0},
        {"10 bases count", 10, 1, 30, 1, 0}, // too short to be indel-informative
        {"quality 6 is not counted", 60, 1, 6, 0, 1},
        {"quality 7 is", 60, 1, 7, 1, 1},
        {"50 reads", 60, 50, 30, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefConf f;
        std::vector<std::unique_ptr<SimRead>> reads;
        std::vector<ReadClip> clips;
        for (int i = 0; i < c.count; ++i) {
            reads.push_back(std::make_unique<SimRead>(1050, f.ref.substr(50, size_t(c.length)),
                                                      std::vector<uint32_t>{op(uint32_t(c.length), 0)}, &f.rg,
                                                      c.qual));
            clips.push_back(reads.back()->clip());
        }
        f.compute(clips);
        EXPECT_EQ(f.engine->baseCount(55), c.depth);
        EXPECT_EQ(f.engine->informativeCount(55), c.informative);
        EXPECT_EQ(f.engine->baseCount(49), 0);
        // No observation: the row is left as it was.
        EXPECT_EQ(f.engine->refConfidenceRow(49)[0], 0.0);
    }
    // 50 informative reads count as 40 against indels.
    RefConf f;
    std::vector<std::unique_ptr<SimRead>> reads;
    std::vector<ReadClip> clips;
    for (int i = 0; i < 50; ++i) {
        reads.push_back(std::make_unique<SimRead>(1050, f.ref.substr(50, 60), std::vector<uint32_t>{op(60, 0)}, &f.rg));
        clips.push_back(reads.back()->clip());
    }
    f.compute(clips);
    const double* row = f.engine->refConfidenceRow(55);
    const double* indel = f.hv->table.row(256);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(row[j], 40 * indel[j]) << j;
}

TEST(HalvaneRefConfidence, DeletionsAndTheBasesBesideAnIndel)
{
    RefConf f;
    // 20M 3D 20M: deleted positions are quality-30 non-reference observations;
    // the matching bases on both sides of the deletion count against the
    // reference too.
    const std::string bases = f.ref.substr(50, 20) + f.ref.substr(73, 20);
    SimRead r(1050, bases, {op(20, 0), op(3, 2), op(20, 0)}, &f.rg, 30);
    f.compute({r.clip()});
    const double* row30 = f.hv->table.row(30);
    for (int p : {69, 70, 71, 72, 73}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(f.engine->baseCount(size_t(p)), 1);
        const double* row = f.engine->refConfidenceRow(size_t(p));
        // Read backwards (non-reference), then capped at the hom-ref entry.
        EXPECT_DOUBLE_EQ(row[0], row30[2]);
    }
    // Away from the deletion the bases count once each. At 50 the read rules
    // out an indel, which allows more than one base says: the base's row
    // stays. At 60 the deletion ahead explains the bases as well as no
    // shift: no informative read, so no confidence at all.
    for (int p : {50, 60, 80}) EXPECT_EQ(f.engine->baseCount(size_t(p)), 1) << p;
    EXPECT_EQ(f.engine->informativeCount(50), 1);
    EXPECT_DOUBLE_EQ(f.engine->refConfidenceRow(50)[0], row30[0]);
    EXPECT_DOUBLE_EQ(f.engine->refConfidenceRow(50)[2], row30[2]);
    EXPECT_EQ(f.engine->informativeCount(60), 0);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(f.engine->refConfidenceRow(60)[j], 0.0) << j;
}

} // namespace
