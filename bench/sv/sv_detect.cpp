// The somatic SV detection stage on its own, set up as the somatic
// caller's finishing step sets it up: the reference, the BAM inputs, a pool
// of -t workers, a ZUda (owner form, defaults) for the sample checks, and
// the evidence files of an earlier ZUda run.
//
//   sv_detect [-t N] -r REF.fa -i TUMOR.bam [-i NORMAL.bam] --tumor_sample T [--normal_sample N]
//             --data EV.data.vcf.gz --mate EV.mat.vcf.gz [--syn_mode] [--sv_type LIST]
//             [--pairend_mode 0|1] [--sv_map_cmd CMD] [--output_sv_pileup] [--sv_debug]
//             [--temp_dir DIR] [--test_window N] OUT.vcf.gz
//
// -t 0 runs every task inline (no pool). Exit status 0 on success, 1 on a
// failed run, 2 on a bad command line.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/DriverSettings.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/sv/detect/ClusterPairs.h"
#include "algo/sv/detect/DetectSVs.h"
#include "algo/sv/zuda/ZUda.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"

namespace {

const char* const kUsage =
    "usage: sv_detect [-t N] -r REF.fa -i TUMOR.bam [-i NORMAL.bam] --tumor_sample T [--normal_sample N]\n"
    "                 --data EV.data.vcf.gz --mate EV.mat.vcf.gz [--syn_mode] [--sv_type LIST]\n"
    "                 [--pairend_mode 0|1] [--sv_map_cmd CMD] [--output_sv_pileup] [--sv_debug]\n"
    "                 [--temp_dir DIR] [--test_window N] OUT.vcf.gz\n";

struct Options {
    int threads = 1;
    int testWindow = 0;
    std::string ref, tumor, normal, data, mate, svType, mapCmd, tempDir, output;
    std::vector<std::string> inputs;
    bool syn = false, pileup = false, debug = false, mapCmdGiven = false;
    int pairend = 1;
};

// Workers that keep taking tasks until the pool is dropped.
struct Workers {
    thread_coop pool;
    std::atomic<bool> running{true};
    explicit Workers(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.add_thread([this] {
                while (running.load()) pool.run(50);
            });
    }
    ~Workers()
    {
        running = false;
        pool.join();
    }
};

// The job directory of a run with --temp_dir, gone when the run ends,
// whichever way it ends.
class JobDir {
public:
    explicit JobDir(const std::string& parent)
    {
        if (parent.empty()) return;
        path_ = parent + "/job" + std::to_string(::getpid());
        if (!createRegisteredTree(path_, 0700)) {
            const int err = errno;
            const std::string p = path_;
            path_.clear();
            throw RuntimeError(format_message("Failed to create temporary directory %s: %s", p.c_str(),
                                              std::strerror(err)));
        }
    }
    ~JobDir()
    {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        forgetCreated(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "sv_detect: %s needs a value\n", a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-t") {
            if (!value(v) || !parseIntStrict(v.c_str(), 0, 1024, o.threads)) {
                std::fprintf(stderr, "sv_detect: -t takes a thread count from 0 to 1024, not '%s'\n", v.c_str());
                return false;
            }
        } else if (a == "-r") {
            if (!value(o.ref)) return false;
        } else if (a == "-i") {
            if (!value(v)) return false;
            o.inputs.push_back(v);
        } else if (a == "--tumor_sample") {
            if (!value(o.tumor)) return false;
        } else if (a == "--normal_sample") {
            if (!value(o.normal)) return false;
        } else if (a == "--data") {
            if (!value(o.data)) return false;
        } else if (a == "--mate") {
            if (!value(o.mate)) return false;
        } else if (a == "--sv_type") {
            if (!value(o.svType)) return false;
        } else if (a == "--sv_map_cmd") {
            if (!value(o.mapCmd)) return false;
            o.mapCmdGiven = true;
        } else if (a == "--temp_dir") {
            if (!value(o.tempDir)) return false;
        } else if (a == "--pairend_mode") {
            if (!value(v) || (v != "0" && v != "1")) {
                std::fprintf(stderr, "sv_detect: --pairend_mode takes 0 or 1, not '%s'\n", v.c_str());
                return false;
            }
            o.pairend = v == "1";
        } else if (a == "--test_window") {
            // Test-only: read-pair windows of this many bases instead of
            // 1000000, so that many small tasks race on the pool.
            if (!value(v) || !parseIntStrict(v.c_str(), 1000, 1000000000, o.testWindow)) {
                std::fprintf(stderr, "sv_detect: --test_window takes 1000 to 1000000000 bases, not '%s'\n", v.c_str());
                return false;
            }
        } else if (a == "--syn_mode") {
            o.syn = true;
        } else if (a == "--output_sv_pileup") {
            o.pileup = true;
        } else if (a == "--sv_debug") {
            o.debug = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "sv_detect: unknown option %s\n", a.c_str());
            return false;
        } else if (o.output.empty()) {
            o.output = a;
        } else {
            std::fprintf(stderr, "sv_detect: more than one output: %s and %s\n", o.output.c_str(), a.c_str());
            return false;
        }
    }
    const char* missing = o.ref.empty()      ? "-r"
                          : o.inputs.empty() ? "-i"
                          : o.tumor.empty()  ? "--tumor_sample"
                          : o.data.empty()   ? "--data"
                          : o.mate.empty()   ? "--mate"
                          : o.output.empty() ? "the output path"
                                             : nullptr;
    if (missing) {
        std::fprintf(stderr, "sv_detect: missing %s\n", missing);
        return false;
    }
    return true;
}

int run(const Options& o)
{
    // As the driver does: what the run reads and writes is known before
    // anything is opened, and no output may replace an input.
    keepClosedInputs(true);
    planInput("-r", o.ref);
    for (const std::string& in : o.inputs) planInput("-i", in);
    planInput("--data", o.data);
    planInput("--mate", o.mate);
    planOutput("sv_detect output", o.output);
    FAHandle ref(o.ref.c_str());
    DriverSettings settings;
    settings.inputs = o.inputs;
    std::unique_ptr<ReadSource> reads = ReadCacheSource::open(settings);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ref.getContigs(contigs, byName);
    // A contig of the reads that the reference lacks is named and refused;
    // the reads then follow the reference's contig order.
    if (reads->checkContigs(contigs) < 0) return 1;
    std::unique_ptr<Workers> workers;
    // As the driver does: -t N workers, the calling thread waits on them.
    if (o.threads > 0) workers = std::make_unique<Workers>(o.threads);
    JobDir job(o.tempDir);

    AlgoContext ctx;
    ctx.reference = &ref;
    ctx.reads = reads.get();
    ctx.tempDir = job.path();
    ctx.pool = workers ? &workers->pool : nullptr;

    ZUda::OncoSVAlgoParam param{};
    ZUda::setDefaults(param);
    param.syn_mode = o.syn ? 1 : 0;
    param.pairend_mode = o.pairend;
    param.sv_type = o.svType;
    ZUda zuda(ctx, "sv_detect", param, o.normal, o.tumor, o.output, o.data, o.mate);

    std::vector<std::string> pileups;
    if (o.pileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
    // The mapping files live in the job directory (or beside the output)
    // under a unique name, made only when there is a mapper to run.
    std::string mapTmp;
    if (o.mapCmdGiven) mapTmp = createTempFile(job.path(), o.output + ".map_tmp", 0);

    sv::setClusterWindowForTesting(uint32_t(o.testWindow));
    sv::DetectSVs("sv_detect", ctx.pool, o.data, o.mate, o.output, zuda.param, {zuda.normal_sample, zuda.tumor_sample},
                  o.mapCmdGiven ? o.mapCmd.c_str() : nullptr, o.ref, mapTmp, pileups, contigs, o.debug, &ref,
                  readCacheOf(ctx), zuda.tumor_index, zuda.param, job.path());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
