#pragma once

// A small tumour-normal run for engine tests: a reference of two random
// contigs, reads written as SAM lines (read groups tumor/T1 and normal/N1)
// and made into an indexed BAM with samtools, the caller built and set up
// as the driver does, and one engine working on shards of c1.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/vudizivodava2/VUdizivodava2.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace oncotest {

inline std::string randomBases(size_t n, uint32_t seed)
{
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = kBases[(seed >> 16) & 3];
    }
    return s;
}

// One SAM line; pos is 1-based, seq/qual of the read's length (qual as
// phred values, written +33).
struct SamRead {
    std::string name;
    int flag = 0;
    std::string contig = "c1";
    int pos = 1;
    std::string cigar;
    std::string seq;
    std::vector<int> qual;
    std::string rg = "tumor";
    std::string mateContig = "*";
    int matePos = 0;
    int isize = 0;
    int mapq = 60;

    std::string line() const
    {
        std::string q;
        for (int v : qual) q += static_cast<char>(v + 33);
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t" +
               std::to_string(mapq) + "\t" + cigar + "\t" + mateContig + "\t" + std::to_string(matePos) + "\t" +
               std::to_string(isize) + "\t" + seq + "\t" + q + "\tRG:Z:" + rg;
    }
};

// The inputs of a run: a reference of two random contigs and one BAM of
// SAM lines, opened as the driver opens them, with the caller's context.
struct OncoInputs {
    testutil::TempDir dir{"pel_onco_engine"};
    std::string c1 = randomBases(3000, 7), c2 = randomBases(3000, 11);
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<ReadSource> reads;
    AlgoContext ctx;   // the algo's
    AlgoContext ectx;  // the engine's (the walker's copy)
    std::vector<std::string> extraContigs; // header-only contigs (mates elsewhere)

    // A read of c1 at 0-based pos matching the reference, len bases, with
    // every base at quality q.
    SamRead refRead(const std::string& name, int pos, int len, int q, const std::string& rg = "tumor") const
    {
        SamRead r;
        r.name = name;
        r.pos = pos + 1;
        r.cigar = std::to_string(len) + "M";
        r.seq = c1.substr(static_cast<size_t>(pos), static_cast<size_t>(len));
        r.qual.assign(static_cast<size_t>(len), q);
        r.rg = rg;
        return r;
    }

    // A base other than c1's at pos.
    char altAt(int pos, int shift = 1) const
    {
        static const char kBases[] = "ACGT";
        const char b = c1[static_cast<size_t>(pos)];
        int i = 0;
        while (kBases[i] != b) ++i;
        return kBases[(i + shift) % 4];
    }

    // Writes and opens the reference and the reads (read groups tumor/T1
    // and, withNormal, normal/N1).
    void writeInputs(const std::vector<SamRead>& sam, bool withNormal)
    {
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + c1 + "\n>c2\n" + c2 + "\n");
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@SQ\tSN:c2\tLN:3000\n"
                           "@RG\tID:tumor\tSM:T1\n";
        for (const std::string& c : extraContigs) text.insert(text.find("@RG"), "@SQ\tSN:" + c + "\tLN:3000\n");
        if (withNormal) text += "@RG\tID:normal\tSM:N1\n";
        for (const SamRead& r : sam) text += r.line() + "\n";
        testutil::writeFile(dir.file("in.sam"), text);
        const std::string d = testutil::shq(dir.path());
        int st = 0;
        const std::string log = testutil::run("cd " + d + " && samtools faidx ref.fa && samtools sort -o in.bam in.sam" +
                                                  " && samtools index in.bam 2>&1",
                                              &st);
        ASSERT_EQ(st, 0) << log;
        ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        DriverSettings s;
        s.inputs = {dir.file("in.bam")};
        reads = ReadCacheSource::open(s);
        ctx.reference = ref.get();
        ctx.reads = reads.get();
        ctx.commandLine = "driver -r ref.fa -i in.bam";
    }

    // The caller's words: its name, the options, the samples and the output.
    std::vector<std::string> words(const std::string& algo, std::vector<std::string> options, bool withNormal) const
    {
        options.insert(options.begin(), algo);
        options.insert(options.end(), {"--tumor_sample", "T1"});
        if (withNormal) options.insert(options.end(), {"--normal_sample", "N1"});
        options.push_back(dir.file("out.vcf.gz"));
        return options;
    }

    // Loads c1 whole and makes [s, e) of it the walker's shard.
    void setShard(uint32_t s, uint32_t e)
    {
        ReadCache* cache = readCacheOf(ectx);
        ectx.contig = cache->setContig("c1");
        ectx.shard = Shard{"c1", s, e, 0, 0, nullptr};
        cache->fill(0, 3000);
    }
};

// The position the active-locus tables look at, and a stack of n reads of
// rg over it (from 20 before it, 60 long, quality q) whose first alts carry
// another base there.
constexpr int kStackSite = 1000;

inline void addStack(const OncoInputs& run, std::vector<SamRead>& out, const std::string& rg, int n, int alts,
                     int q = 30)
{
    for (int i = 0; i < n; ++i) {
        SamRead r = run.refRead(rg + std::to_string(out.size()), kStackSite - 20, 60, q, rg);
        if (i < alts) r.seq[20] = run.altAt(kStackSite);
        out.push_back(r);
    }
}

struct OncoRun : OncoInputs {
    std::unique_ptr<VUdizivodava2> algo;
    std::unique_ptr<VUdizivodava2::Engine> engine;

    // Writes the inputs and builds the caller with its options (the output
    // is added), then one engine.
    void start(const std::vector<SamRead>& sam, std::vector<std::string> options, bool withNormal = true)
    {
        writeInputs(sam, withNormal);
        if (testing::Test::HasFatalFailure()) return;
        options = words("VUdizivodava2", options, withNormal);
        std::vector<char*> argv;
        for (std::string& w : options) argv.push_back(w.data());
        argv.push_back(nullptr);
        algo = std::make_unique<VUdizivodava2>(ctx, static_cast<int>(options.size()), argv.data());
        algo->init();
        ectx = ctx;
        engine.reset(static_cast<VUdizivodava2::Engine*>(algo->newEngine(ectx)));
    }

    // Starts a shard [s, e) of c1 with every read loaded.
    void beginShard(uint32_t s, uint32_t e)
    {
        setShard(s, e);
        engine->begin();
    }

    // The shard's result (merged into the caller).
    uint64_t endShard()
    {
        auto* result = static_cast<VUdizivodava2::Result*>(engine->done());
        const uint64_t callable = result->callable;
        algo->merge(ectx.shard, result);
        return callable;
    }
};

} // namespace oncotest
