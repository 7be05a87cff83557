// The active-locus statistics of Ostrel's small-variant detector at every
// position of one window of a somatic set (bench/onco/make_somatic_set.sh),
// for bench/onco/ostrel_loci_check.py to recount:
//
//   bench_ostrel_loci DATA CONTIG START END
//
// prints per position (1-based) "pos tumorRef tumorAlt tumorf tumorRefLik
// tumorAltLik tumorLOD normalRefLik normalHetLik normalLOD normalRef
// normalAlt depth status", the reals with 17 digits, scanning [START, END)
// in ranges of 1000 as the engine does.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/ostrel/ZIdizodivovaNovoEngine.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DATA CONTIG START END\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1];
    const std::string contig = argv[2];
    const uint32_t from = uint32_t(std::atol(argv[3])), to = uint32_t(std::atol(argv[4]));
    char tmpl[] = "/tmp/ostrel_loci_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    int status = 0;
    try {
        FAHandle ref((data + "/ref.fa").c_str());
        DriverSettings s;
        s.inputs = {data + "/tumor.bam", data + "/normal.bam"};
        std::unique_ptr<ReadSource> reads = ReadCacheSource::open(s);
        AlgoContext ctx;
        ctx.reference = &ref;
        ctx.reads = reads.get();
        ZIdizodivovaNovo::Param p;
        p.applyDetectorPreset();
        ZIdizodivovaNovoBase::Inputs in;
        in.tumor_sample = "TUMOR";
        in.normal_sample = "NORMAL";
        in.trace_regions = std::string(tmpl) + "/trace.txt";
        ZIdizodivovaNovo algo(ctx, "Ostrel", p, in);
        algo.init();
        AlgoContext ectx = ctx;
        std::unique_ptr<ZIdizodivovaNovoBase::Engine> engine(
            static_cast<ZIdizodivovaNovoBase::Engine*>(algo.newEngine(ectx)));
        engine->regionHook = [](const Locus&) {};
        ReadCache* cache = readCacheOf(ectx);
        ectx.contig = cache->setContig(contig.c_str());
        ectx.shard = Shard{ectx.contig->name, from, to, 0, 0, nullptr};
        engine->begin();
        cache->fill(from < 2000 ? 0 : from - 2000, std::min<uint64_t>(ectx.contig->length, uint64_t(to) + 2000));
        for (uint32_t lo = from; lo < to; lo += 1000) {
            const uint32_t hi = std::min(to, lo + 1000);
            engine->findActiveLoci(lo, hi);
            for (uint32_t x = lo; x < hi; ++x) {
                const onco::LocusRecord& r = engine->lociRecords[x - lo];
                std::printf("%u\t%d\t%d\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%d\t%d\t%d\t%d\n", x + 1,
                            r.tumorRef, r.tumorNonRef, r.tumorFraction, r.tumorRefLogLik, r.tumorAltLogLik, r.tumorLod,
                            r.normalHomRefLogLik, r.normalHetLogLik, r.normalLod, r.normalRef, r.normalNonRef, r.depth,
                            engine->locusFlags[x - lo]);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::system((std::string("rm -rf ") + tmpl).c_str());
    return status;
}
