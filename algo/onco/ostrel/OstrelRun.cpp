// The run of the Ostrel caller: engines over both detectors, the per-shard
// hand-over, finishing, the SV stage and the final merge.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "algo/core/ReadCacheSource.h"
#include "algo/onco/ostrel/MergeCalls.h"
#include "algo/onco/ostrel/Ostrel.h"
#include "algo/sv/detect/DetectSVs.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/ref/FAHandle.h"

namespace {

Logger logger("Ostrel");

} // namespace

// With sv_solver set, both child engines stay null, and the traversal methods branch on svSolver_
// first. Otherwise either child may still be null, so its pointer is tested before use.
Ostrel::Engine::Engine(const AlgoContext& ctx, Ostrel* owner) : Algo::Engine(ctx, owner), svSolver_(owner->sv_solver)
{
    if (svSolver_) return;
    // snv_indel_disabled stops the engine, not the detector: finish() still finishes snv_detector,
    // which then gets no shard results from merge().
    if (owner->snv_detector && !owner->snv_indel_disabled)
        snvEngine_.reset(owner->snv_detector->newEngine(ctx));
    if (owner->sv_detector) svEngine_.reset(owner->sv_detector->newEngine(ctx));
}

Ostrel::Engine::~Engine()
{
    snvEngine_.reset();
    svEngine_.reset();
}

// Outside solver mode the window is read from the children after their own begin() has run: 900 to
// 2100 and 500 to 2600 give 500 to 2600. Without a child, start stays at the largest 32-bit value
// and end at 0, an empty window.
void Ostrel::Engine::begin()
{
    if (svSolver_) {
        Algo::Engine::begin();
        return;
    }
    // The union of the windows the detectors need.
    start = 4294967295u;
    end = 0;
    for (Algo::Engine* e : {snvEngine_.get(), svEngine_.get()}) {
        if (!e) continue;
        e->begin();
        start = std::min(start, e->start);
        end = std::max(end, e->end);
    }
}

// Outside solver mode start ends as the lowest position still needed and is never above to. For
// exec(1000, 2000) with children left at 1800 and 1950 it becomes 1800.
void Ostrel::Engine::exec(uint32_t from, uint32_t to)
{
    if (svSolver_) {
        start = from;
        return;
    }
    // The walker keeps the reads that either detector still needs.
    start = to;
    for (Algo::Engine* e : {snvEngine_.get(), svEngine_.get()}) {
        if (!e) continue;
        e->exec(from, to);
        start = std::min(start, e->start);
    }
}

// The caller owns the returned object, which is made in solver mode too. Until release() the
// unique_ptr holds it, so if the second child's done() throws, ~Result deletes the first child's
// part.
Algo::Result* Ostrel::Engine::done()
{
    auto result = std::make_unique<Result>();
    if (!svSolver_) {
        if (snvEngine_) result->snv = snvEngine_->done();
        if (svEngine_) result->sv = svEngine_->done();
    }
    return result.release();
}

Ostrel::Result::~Result()
{
    // Parts never handed to their detector (a failed run) go here.
    delete snv;
    delete sv;
}

Algo::Engine* Ostrel::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Takes ownership of r. std::exchange empties the field before the detector's merge is entered, so
// ~Result cannot delete a part already handed over, even when that merge throws.
void Ostrel::merge(const Shard& shard, Algo::Result* r)
{
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    if (!result || sv_solver) return;
    if (result->snv && snv_detector) snv_detector->merge(shard, std::exchange(result->snv, nullptr));
    if (result->sv && sv_detector) sv_detector->merge(shard, std::exchange(result->sv, nullptr));
}

void Ostrel::init()
{
    if (inactiveMode()) return;
    Algo::init();
    // The output comes last, after the whole traversal: an unwritable
    // folder fails now.
    if (snv_detector && snv_detector->tracing()) {
        snv_detector->init(); // the listing takes the output's place
        return;
    }
    const std::filesystem::path parent = std::filesystem::path(output).parent_path();
    // A bare name such as calls.vcf has an empty parent path, and access() fails on an empty
    // string, so the current folder is tested instead.
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (::access(dir.c_str(), W_OK) != 0)
        throw RuntimeError(name + ": cannot write to folder " + dir + " for " + output + ", " + std::strerror(errno));
    if (snv_detector) snv_detector->init();
    if (sv_detector) sv_detector->init();
}

// Finishes the SV detector, then the small-variant one, and copies out what later stages need
// before reset() destroys them. mergeCalls comes last because it reads the sv_vcf_path that
// runSvStage sets.
void Ostrel::finish()
{
    if (inactiveMode()) return;
    int32_t tumorIndex = -1;
    ZUda::OncoSVAlgoParam evidenceParam = sv_param;
    bool svDue = false;
    if (sv_detector) {
        tumorIndex = sv_detector->tumor_index;
        evidenceParam = sv_detector->param;
        sv_detector->finish();
        sv_data_path = sv_detector->data_path;
        sv_mate_path = sv_detector->mate_path;
        sv_detector.reset();
        svDue = true;
    } else if (sv_solver) {
        // Built for its sample check and parameter set-up only: its init
        // would make sorters on the user's evidence files.
        ZUda check(context, "Ostrel", sv_param, sv_strings[kSvNormal], sv_strings[kSvTumor], sv_strings[kSvStem],
                   sv_strings[kSvDataOut], sv_strings[kSvMateOut]);
        tumorIndex = check.tumor_index;
        evidenceParam = check.param;
        svDue = true;
    }
    if (snv_detector) {
        snv_detector->finish();
        pre_path = snv_detector->output;
        snv_detector.reset();
    }
    // A sharded run ends with the detectors' own files: no SV stage and no merge.
    if (context.mode == kModeSharded) return;
    if (!svDue) return;
    runSvStage(tumorIndex, evidenceParam);
    mergeCalls();
}

void Ostrel::runSvStage(int32_t tumorIndex, const ZUda::OncoSVAlgoParam& evidenceParam)
{
    std::vector<std::string> pileups;
    if (output_sv_pileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
    sv_vcf_path = Algo::tempfile(context.tempDir, output + "_sv.vcf.gz", 7);
    registerIndexesOf(sv_vcf_path);
    const std::string mapPrefix = Algo::tempfile(context.tempDir, sv_vcf_path + "_map_tmp", 0);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    if (context.reference) context.reference->getContigs(contigs, byName);
    const std::vector<std::string> samples{sv_strings[kSvNormal], sv_strings[kSvTumor]};
    TimerScope timing(getTimer((name + " sv stage").c_str()));
    // Only a reserved name for the mapper's files.
    auto dropPrefix = [&] {
        ::unlink(mapPrefix.c_str());
        forgetCreated(mapPrefix);
    };
    // The reserved name has to go on both ways out, so the failure path drops it before rethrowing
    // the same exception.
    try {
        // The mapper command goes through as given; the runner splits it
        // into arguments and never builds shell text.
        sv::DetectSVs(name, context.pool, sv_data_path, sv_mate_path, sv_vcf_path, sv_param, samples,
                      sv_map_cmd ? sv_map_cmd->c_str() : nullptr, context.reference ? context.reference->path() : "",
                      mapPrefix, pileups, contigs, sv_debug, context.reference, readCacheOf(context), tumorIndex,
                      evidenceParam, context.tempDir);
    } catch (...) {
        dropPrefix();
        throw;
    }
    dropPrefix();
}

void Ostrel::mergeCalls()
{
    if (sv_disabled) return;
    ostrel::MergeInputs in;
    in.name = name;
    in.prePath = pre_path;
    in.svVcfPath = sv_vcf_path;
    in.output = output;
    in.maskExt = sv_mask_ext;
    in.reference = context.reference;
    const auto began = std::chrono::steady_clock::now();
    // The input files are removed after this call returns, so a merge that throws leaves them in
    // place.
    ostrel::mergeCallFiles(in);
    logger.info("%s: final merge took %.3f s", name.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (keep_tmp_output) return;
    // pre_path goes only when inputs.output is empty, and an evidence file only when its name in
    // sv_strings is empty. sv_vcf_path has no such test, as runSvStage made it as a temporary
    // file.
    if (inputs.output.empty()) ostrel::removeWithIndex(pre_path);
    ostrel::removeWithIndex(sv_vcf_path);
    if (sv_strings[kSvDataOut].empty()) ostrel::removeWithIndex(sv_data_path);
    if (sv_strings[kSvMateOut].empty()) ostrel::removeWithIndex(sv_mate_path);
}
