// Where the tumour-normal caller becomes active: runs its engine over every
// contig of a somatic set (bench/onco/make_somatic_set.sh) in shards of
// SHARD bases and exec windows of WINDOW bases, and prints each region piece
// handed to the region driver as "contig start end" (0-based, half-open),
// then "# callable N" and "# activity CPU seconds".
//
//   bench_somatic_activity DATA [SHARD [WINDOW]] [-- caller options...]
//
// Options after "--" go to the caller (--tumor_sample TUMOR --normal_sample
// NORMAL are always given).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/vudizivodava2/VUdizivodava2.h"
#include "base/Timer.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DATA [SHARD [WINDOW]] [-- caller options...]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1];
    uint32_t shardSize = 1000000, window = 10000;
    int i = 2;
    if (i < argc && std::string(argv[i]) != "--") shardSize = static_cast<uint32_t>(std::atol(argv[i++]));
    if (i < argc && std::string(argv[i]) != "--") window = static_cast<uint32_t>(std::atol(argv[i++]));
    std::vector<std::string> words = {"VUdizivodava2", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    if (i < argc && std::string(argv[i]) == "--")
        for (++i; i < argc; ++i) words.emplace_back(argv[i]);
    char tmpl[] = "/tmp/somatic_activity_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    words.push_back(std::string(tmpl) + "/out.vcf.gz");

    try {
        FAHandle ref((data + "/ref.fa").c_str());
        DriverSettings s;
        s.inputs = {data + "/tumor.bam", data + "/normal.bam"};
        std::unique_ptr<ReadSource> reads = ReadCacheSource::open(s);
        AlgoContext ctx;
        ctx.reference = &ref;
        ctx.reads = reads.get();
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        VUdizivodava2 algo(ctx, static_cast<int>(words.size()), args.data());
        algo.init();
        AlgoContext ectx = ctx;
        std::unique_ptr<VUdizivodava2::Engine> engine(static_cast<VUdizivodava2::Engine*>(algo.newEngine(ectx)));
        engine->regionHook = [&](const Locus& l) { std::printf("%s\t%u\t%u\n", l.contig, l.start, l.end); };
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ref.getContigs(contigs, byName);
        ReadCache* cache = readCacheOf(ectx);
        uint64_t callable = 0;
        for (const Contig& c : contigs) {
            ectx.contig = cache->setContig(c.name);
            for (uint32_t from = 0; from < c.length; from += shardSize) {
                const uint32_t to = std::min<uint32_t>(c.length, from + shardSize);
                ectx.shard = Shard{c.name, from, to, 0, 0, nullptr};
                engine->begin();
                for (uint32_t w = from; w < to; w += window) {
                    const uint32_t e = std::min<uint32_t>(to, w + window);
                    cache->fill(engine->start, std::min<uint64_t>(c.length, uint64_t(e) + 1000));
                    engine->exec(w, e);
                }
                cache->fill(engine->start, c.length);
                auto* r = static_cast<VUdizivodava2::Result*>(engine->done());
                callable += r->callable;
                algo.merge(ectx.shard, r);
            }
        }
        engine.reset();
        algo.finish();
        const Timer* t = getTimer("VUdizivodava2 activity");
        std::printf("# callable %llu\n# activity %.3f\n", static_cast<unsigned long long>(callable),
                    double(t->user + t->sys) / 1e6);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::system((std::string("rm -rf ") + tmpl).c_str());
    return 0;
}
