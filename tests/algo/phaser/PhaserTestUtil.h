#pragma once

// VariantPhaser in process on examples/ (ref.fa with chrA of 200000 and
// chrB of 100000 bases, sample.bam, truth.vcf.gz).
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/VariantPhaser.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace phasertest {

inline const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

// A bgzipped, indexed VCF made from text in dir.
inline std::string makeVcf(const testutil::TempDir& dir, const std::string& name, const std::string& text)
{
    const std::string plain = dir.file(name);
    testutil::writeFile(plain, text);
    testutil::sh("bgzip -f " + testutil::shq(plain) + " && tabix -f -p vcf " + testutil::shq(plain + ".gz"));
    return plain + ".gz";
}

inline const std::string kHeader = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n"
                                   "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";

struct PhaserRun {
    testutil::TempDir tmp{"pel_vphaser"};
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<ReadCacheSource> reads;
    AlgoContext ctx;

    PhaserRun(bool withRef = true, bool withReads = true)
    {
        if (withRef) fa = std::make_unique<FAHandle>((kEx + "ref.fa").c_str());
        if (withReads) {
            std::vector<std::unique_ptr<BAMHandle>> inputs;
            inputs.push_back(openBamHandle(kEx + "sample.bam", nullptr, true));
            auto cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{inputs.back().get()});
            reads = std::make_unique<ReadCacheSource>(std::move(cache), std::move(inputs));
        }
        ctx.reference = fa.get();
        ctx.reads = reads.get();
        ctx.commandLine = "driver -r ref.fa -i sample.bam";
    }

    std::unique_ptr<VariantPhaser> make(std::vector<std::string> args)
    {
        args.insert(args.begin(), "VariantPhaser");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return std::make_unique<VariantPhaser>(ctx, static_cast<int>(args.size()), argv.data());
    }

    // The constructor's message, or "" when it succeeds.
    std::string failure(const std::vector<std::string>& args)
    {
        try {
            make(args);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }
};

// A block on chr phased from s to e (reads over rs..re, writing xs..xe) with A>C
// SNVs at pos with the two haplotypes' alleles h0 and h1.
inline PhaseBlock block(const char* chr, uint32_t s, uint32_t e, uint32_t rs, uint32_t re, uint32_t xs, uint32_t xe,
                 std::vector<uint32_t> pos, std::vector<int32_t> h0, std::vector<int32_t> h1)
{
    PhaseBlock pb;
    pb.chr = chr;
    pb.s = s;
    pb.e = e;
    pb.rs = rs;
    pb.re = re;
    pb.ext_s = xs;
    pb.ext_e = xe;
    for (uint32_t p : pos) {
        VcfEvt v;
        v.chr = chr;
        v.pos = p;
        v.ref = 'A';
        v.alts = "C";
        pb.variants.push_back(v);
        pb.variant_tags.push_back(0);
    }
    pb.haps = {std::move(h0), std::move(h1)};
    return pb;
}

} // namespace phasertest
