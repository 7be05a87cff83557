#pragma once

// A small tumour-normal input for the pileup caller's output tests: a
// reference of two contigs (c1, c2, 1000 bases each) and a BAM whose read
// groups carry the given samples (made with samtools); the caller built as
// the driver builds it, and engines driven shard by shard by the test, which
// writes the parts by hand.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/tnsnv/TNsnv.h"
#include "readdata/ref/FAHandle.h"

namespace tnsnvtest {

inline std::string bases(size_t n, uint32_t seed)
{
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = kBases[(seed >> 16) & 3];
    }
    return s;
}

struct DriverRun {
    int status = 0;
    std::string err;
};

inline DriverRun driver(const std::string& args)
{
    DriverRun r;
    r.err = testutil::run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &r.status);
    return r;
}

// The names in a folder (not recursive).
inline std::set<std::string> listDir(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

struct TNsnvRun {
    testutil::TempDir dir{"pel_tnsnv"};
    std::string c1 = bases(1000, 3), c2 = bases(1000, 5);
    std::unique_ptr<FAHandle> ref;
    std::unique_ptr<ReadSource> reads;
    AlgoContext ctx;  // the algo's
    AlgoContext ectx; // the engine's (the walker's copy)
    Contig contigs[2] = {{"c1", 0, 1000}, {"c2", 0, 1000}};
    std::unique_ptr<TNsnv> algo;
    std::unique_ptr<TNsnv::Engine> engine;
    int32_t seq = 0;

    explicit TNsnvRun(const std::vector<std::string>& sms = {"T1", "N1"})
    {
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + c1 + "\n>c2\n" + c2 + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:1000\n";
        for (size_t i = 0; i < sms.size(); ++i) sam += "@RG\tID:rg" + std::to_string(i) + "\tSM:" + sms[i] + "\n";
        for (size_t i = 0; i < sms.size(); ++i)
            sam += 'r' + std::to_string(i) + "\t0\tc1\t11\t60\t10M\t*\t0\t0\t" + c1.substr(10, 10) +
                   "\tIIIIIIIIII\tRG:Z:rg" + std::to_string(i) + "\n";
        testutil::writeFile(dir.file("in.sam"), sam);
        const std::string d = testutil::shq(dir.path());
        int st = 0;
        const std::string log = testutil::run(
            "cd " + d + " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index in.bam 2>&1",
            &st);
        EXPECT_EQ(st, 0) << log;
        std::filesystem::create_directory(dir.file("job"));
        std::filesystem::create_directory(dir.file("out"));
        ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        DriverSettings s;
        s.inputs = {dir.file("in.bam")};
        reads = ReadCacheSource::open(s);
        ctx.reference = ref.get();
        ctx.reads = reads.get();
        ctx.commandLine = "driver -r ref.fa -i in.bam";
        ctx.tempDir = dir.file("job");
    }

    std::string out(const std::string& name) const { return dir.file("out/" + name); }

    std::unique_ptr<TNsnv> make(std::vector<std::string> words)
    {
        words.insert(words.begin(), "TNsnv");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return std::make_unique<TNsnv>(ctx, static_cast<int>(words.size()), argv.data());
    }

    // The caller with its options, the samples and output vcf added; init; one engine.
    void start(std::vector<std::string> words, const std::string& vcf = "calls.vcf.gz")
    {
        words.insert(words.end(), {"--tumor_sample", "T1", "--normal_sample", "N1", out(vcf)});
        algo = make(words);
        algo->init();
        ectx = ctx;
        engine.reset(static_cast<TNsnv::Engine*>(algo->newEngine(ectx)));
    }

    // One shard [s, e) of contig (0 c1, 1 c2): begin, the test's writing, done, merge.
    void shard(int contig, uint32_t s, uint32_t e, const std::function<void(TNsnv::Engine&)>& write)
    {
        ectx.contig = &contigs[contig];
        ectx.shard = Shard{contigs[contig].name, s, e, 0, seq++, nullptr};
        engine->begin();
        write(*engine);
        algo->merge(ectx.shard, engine->done());
    }

    // Track lines of positions [from, to) as the engine writes them: one value
    // per position into every open track part, the tracker advanced.
    static void writeTrack(TNsnv::Engine& e, int32_t from, int32_t to)
    {
        for (int32_t p = from; p < to; ++p) {
            e.tracker.update(e.context->shard.contig, p);
            for (int i = TNsnv::kStdCov; i < TNsnv::kOutputs; ++i)
                if (FILE* f = e.part(i)) std::fprintf(f, "%d\n", value(i, p));
            e.tracker.nextPosition = p + 1;
        }
    }
    static int value(int track, int32_t pos) { return (pos * 7 + track) % 13; }
};

} // namespace tnsnvtest
