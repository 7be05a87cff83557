// The cluster and call stages of DiveZadaRE, run in finish on the main
// thread; clustering spreads its groups over the shared pool.

#include <algorithm>
#include <cstdio>
#include <memory>

#include "algo/core/ReadCacheSource.h"
#include "algo/sv/longread/CallStage.h"
#include "algo/sv/longread/DiveZadaRE.h"
#include "algo/sv/longread/SideOutput.h"
#include "algo/sv/longread/SvCaller.h"
#include "algo/sv/longread/SvCluster.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Ends the progress line that the caller began. The shift divides by 1048576, so 3221225472 prints
// as 3072.
void logPeak()
{
    std::fprintf(stderr, " , peakmem = %d\n", int(maxRSS() >> 20));
}

} // namespace

// Turns signatures into sorted candidates and, when a candidate file was opened, saves them. Stage
// 1 reads the signatures from their file; other stages use the queue already in memory. The
// candidates stay in candidateQueue, where runCall finds them when it does not load its own.
void DiveZadaRE::runCluster()
{
    if (param.stage == 1) {
        std::fputs("Loading signatures ...\n", stderr);
        loadSignatures(name, signature, contigByName, signatureQueue, readNames);
        // Read and checked at start-up, before any output was opened.
        std::fputs("Loading coverage ...\n", stderr);
    }
    std::fprintf(stderr, " Cluster %d signatures", int(signatureQueue.size()));
    logPeak();
    SvCluster cluster(contigs, param, coverage.bins, coverage.avgReadLen, context.pool, param.debug);
    cluster.cluster(signatureQueue, candidateQueue);
    std::fprintf(stderr, "After cluster, candidates count : %d ", int(candidateQueue.size()));
    logPeak();
    // Needs the finished clusters: it pairs the segment candidates in the queue with split ones,
    // and may change entries or append new ones.
    cluster.generate_sv(candidateQueue);
    // generate_sv resets and fills this counter, so it can be read only after that call.
    removed_.emplace_back("high-level candidates skipped for a far-end contig name over 2 characters",
                          cluster.skippedByContigName);
    std::fprintf(stderr, "After generate high-level candiates from Bnds, candidates count : %d  ",
                 int(candidateQueue.size()));
    logPeak();
    // Recovered candidates were appended at the back, so the sort has to follow generate_sv. Being
    // stable, it keeps candidates that compare equal in the order they were made.
    std::stable_sort(candidateQueue.begin(), candidateQueue.end(), candidateLess);

    int total = 0, pass = 0, bnd = 0, ins = 0, del = 0;
    for (const SVCandidate& c : candidateQueue) {
        if (!c.split) continue;
        ++total;
        if (c.filter != 0) continue;
        ++pass;
        // The positions are unsigned, so the difference is cast back to a signed number: 1000 to
        // 900 gives -100, not a value near 4 billion.
        const int64_t span = int32_t(c.pos1 - c.pos0);
        // Two contigs or equal orientations make a breakend pair. After that, length against span
        // decides: positions 1000 and 1010 with len 300 are an insertion, while 1000 and 6000 with
        // len 0 are a deletion if max_sv_size is above 5000 and a breakend pair if not. These
        // counts serve the log line alone; the candidates are not changed.
        if (c.contig0 != c.contig1 || c.neg0 == c.neg1)
            ++bnd;
        else if (c.len > span)
            ++ins;
        else if (span < param.max_sv_size)
            ++del;
        else
            ++bnd;
    }
    std::fprintf(stderr, "Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)\n", total, pass, bnd, ins, del);

    if (candidateOut_) {
        std::fputs("Save candidates ...\n", stderr);
        // Taking ownership here releases the output when this block ends, also when a write or
        // close throws.
        std::unique_ptr<SideOutput> out = std::move(candidateOut_);
        for (const SVCandidate& c : candidateQueue) {
            printCandidate(c, out->stream(), contigs);
            std::fputc('\n', out->stream());
        }
        out->close(name);
        out->commit();
    } else if (param.stage == -1 && param.debug != 0) {
        std::fprintf(stderr, "%s: no candidate file name; the candidates are not saved\n", name.c_str());
    }
}

// Filters the candidates, applies the model if there is one, settles the group mode and hands the
// rest to callAndReport. The order matters: the model sees filtered candidates only, and the noise
// sample is taken around those that will really be called.
void DiveZadaRE::runCall()
{
    if (param.stage == 2) {
        std::fputs("Loading candidate ... ", stderr);
        loadCandidates(name, candidate, contigByName, candidateQueue);
        std::fprintf(stderr, " %d candidates\n", int(candidateQueue.size()));
    }
    std::fputs("Filtering candidates ... ", stderr);
    if (!hasShortContigName(contigs))
        std::fprintf(stderr, "%s: no contig name of at most 5 characters: the call stage keeps no candidate\n",
                     name.c_str());
    CallFilterCounts counts;
    filterCallCandidates(candidateQueue, contigs, param, counts);
    std::fprintf(stderr, " %d candidates\n", int(candidateQueue.size()));
    removed_.emplace_back("call-stage candidates removed: not split", counts.notSplit);
    removed_.emplace_back("call-stage candidates removed: filter bits set", counts.filtered);
    removed_.emplace_back("call-stage candidates removed: ends on two contigs or one orientation", counts.notIntra);
    removed_.emplace_back("call-stage candidates removed: contig name over 5 characters", counts.contigName);
    removed_.emplace_back("call-stage candidates removed: size", counts.size);

    if (!model.empty()) applyModel();
    // A group mode that came with the model is not overridden. With an empty queue there is
    // nothing to sample, and param.group_mode stays as it was.
    if (!groupModeFromModel_ && !candidateQueue.empty()) {
        // A clone, so the calling tasks' own clones start from a fresh cache.
        std::unique_ptr<ReadCache> sample = readCacheOf(context)->clone(context.reference);
        const ReadNoise noise = sampleReadNoise(*sample, candidateQueue, contigs, param);
        // Has to be set before callAndReport, which passes param to the caller.
        param.group_mode = groupModeForNoise(noise);
        std::fprintf(stderr,
                     "%s: group_mode %d from the reads: %.2f small indel bases per 100 aligned bases in %llu reads "
                     "(over %g: noisy reads, group_mode 2)\n",
                     name.c_str(), param.group_mode, noise.percent(), static_cast<unsigned long long>(noise.reads),
                     kNoisyIndelPercent);
        warnEmptyHapBam("chosen from the reads; a model with group_mode 0 in its other_options keeps it 0");
    }

    // One entry per remaining candidate, in queue order; the space is reserved first so that
    // entries do not move while the vector fills.
    std::vector<SVCalledCandidate> called;
    called.reserve(candidateQueue.size());
    for (const SVCandidate& c : candidateQueue) called.emplace_back(c);
    callAndReport(called);
}

// Runs the calling and puts its outputs in place in a fixed order: open, call, close the read and
// call files, publish the records, then commit the side files. A failure while writing the ".call"
// file thus stops the run before anything is published.
void DiveZadaRE::callAndReport(std::vector<SVCalledCandidate>& called)
{
    ReadCache* reads = readCacheOf(context);
    // Every output is opened before the calling, so that a bad path stops
    // the run before any work; all of them appear only once all are done.
    std::unique_ptr<HapBamWriter> hapBam;
    if (!bam_output.empty()) {
        OutputHeaderSpec spec;
        spec.header = reads->header();
        addProgram(spec, "pelorath-" + name, commandLine_, "");
        hapBam = std::make_unique<HapBamWriter>(spec, ReadWriter::Options{});
        hapBam->open(bam_output);
    }
    std::unique_ptr<SideOutput> callOut;
    // Without a candidate name there is no ".call" file (see applyModel).
    if ((param.stage == 2 || param.debug != 0) && !candidate.empty()) {
        callOut = std::make_unique<SideOutput>();
        callOut->open(candidate + ".call", name + ": Failed to open candidate call file", false);
    }
    std::vector<std::string> samples;
    for (const char* s : reads->header()->samples) samples.emplace_back(s);
    // The caller gets a bare pointer to the read writer, null when no read output was asked for.
    // hapBam keeps ownership and is declared earlier, so it outlives the caller.
    SvCaller caller(param, context.pool, context.reference, reads, hapBam.get(), header, contigs, samples, called,
                    output);
    caller.call();
    if (hapBam) {
        // Calling is over, so the flush gets the largest 32-bit value as its bound, and it must
        // come before the close.
        hapBam->flush(INT32_MAX);
        hapBam->close();
    }
    if (callOut) {
        writeCallLines(callOut->stream(), called, contigs);
        callOut->close(name);
    }
    caller.publish();
    if (callOut) callOut->commit();
    // Set by applyModel when a model ran and a candidate name was given; it was closed there and
    // waits for this point.
    if (applyOut_) applyOut_->commit();
    const SvCallCounts& n = caller.counts();
    removed_.emplace_back("call-stage records written", n.written);
    removed_.emplace_back("call-stage calls equal to the previous record, written once", n.duplicates);
    removed_.emplace_back("call-stage calls skipped without an ALT or with depths that do not fit the ALTs",
                          n.malformed);
    // The labels are matched to n.cells by index, so a further size class in the counts needs a
    // label here as well.
    const char* const sizes[] = {"under 1 kb", "1 to 10 kb", "10 kb or more"};
    for (size_t i = 0; i < n.cells.size(); ++i)
        removed_.emplace_back(std::string("call-stage Smith-Waterman cells, clusters of SVs ") + sizes[i], n.cells[i]);
}

void DiveZadaRE::summary(RunSummary& s)
{
    // Entries with the same text are appended to one list in the order they were recorded, not
    // added up.
    for (const auto& [what, n] : removed_) s[what].push_back(std::to_string(n));
}
