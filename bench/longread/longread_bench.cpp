// The read clips and consensus polishing of the long-read caller from
// outside, one window at a time:
//
//   bench_longread clips  -r ref.fa -i reads.bam [-t N] [--haps FASTA] REGION...
//   bench_longread polish -r ref.fa -i reads.bam [-t N] [--passes N] [--haps FASTA] REGION...
//   bench_longread window -r ref.fa -i reads.bam [-t N] [--group_mode M] [--bam_output BAM] REGION...
//   bench_longread candidate -r ref.fa -i reads.bam [-t N] --candidate FILE --index I[,J...|all]
//
// Regions are 1-based and inclusive (contig:start-end). Per region, in
// region order: "region" and the text given; clips: one "clip" line per
// solid clip and one "anchor" line per one-sided entry of the anchor map;
// polish: one "pass" line (pass, length, consensus) after each pass over
// the consensus seeded with the first clip, until N passes or no change.
// With --haps, every one-sided read matched to the haplotypes given:
// "assign", name, haplotype (-1 none), best and second-best score.
// window: the clips of each region grouped into haplotypes and called, one
// line per call: contig, POS, REF, the ALTs and the support per allele
// joined by ",", the haplotype groups (members by ",", groups by ";") and
// the call name; --bam_output writes the haplotype records, queued in
// region order after all regions ran. candidate: per candidate of the file
// (numbered from 0) "candidate", its number and route ("longdel" or
// "bases"), then its calls as window prints them.
// Windows run on a pool of N threads; standard error gets the time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/sv/longread/SvConsensus.h"
#include "algo/sv/longread/SvConsensusCall.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "readdata/reads/BamHeaderOut.h"
#include "algo/sv/longread/SvReadClips.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/ref/FAHandle.h"

namespace {

[[noreturn]] void fail(const std::string& msg)
{
    std::fprintf(stderr, "bench_longread: %s\n", msg.c_str());
    std::exit(1);
}

struct Region {
    std::string text, contig;
    uint32_t start = 0, end = 0; // 0-based, half open
};

Region parseRegion(const std::string& text)
{
    Region r;
    r.text = text;
    const size_t colon = text.rfind(':');
    const size_t dash = colon == std::string::npos ? std::string::npos : text.find('-', colon);
    if (colon == std::string::npos || dash == std::string::npos || colon == 0) fail("bad region \"" + text + "\"");
    r.contig = text.substr(0, colon);
    char* e1 = nullptr;
    char* e2 = nullptr;
    const std::string a = text.substr(colon + 1, dash - colon - 1), b = text.substr(dash + 1);
    const long s = std::strtol(a.c_str(), &e1, 10), e = std::strtol(b.c_str(), &e2, 10);
    if (a.empty() || b.empty() || *e1 || *e2 || s < 1 || e < s || e > long(UINT32_MAX))
        fail("bad region \"" + text + "\"");
    r.start = uint32_t(s - 1);
    r.end = uint32_t(e);
    return r;
}

std::vector<std::string> readFasta(const std::string& path)
{
    std::ifstream in(path);
    if (!in) fail("cannot open " + path);
    std::vector<std::string> seqs;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '>')
            seqs.emplace_back();
        else if (!seqs.empty())
            seqs.back() += line;
    }
    if (seqs.empty()) fail("no sequences in " + path);
    return seqs;
}

struct Options {
    std::string what, ref, reads, haps, bamOutput, candidates, indexText;
    int threads = 1;
    int passes = 5;
    int groupMode = 0;
    int debug = 0;
    std::vector<Region> regions;
    std::vector<size_t> indices;
};

double threadSeconds();

// What every task shares: the reference's contigs and, for the calling
// modes, the reference to clone.
struct Shared {
    const FAHandle* fa = nullptr;
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
};

// What one task makes: its printed text and its haplotype records.
struct TaskOutput {
    std::string text;
    std::vector<OwnedBamRecord> records;
    uint32_t span = 0;          // window length (candidate: its read window)
    double cpu = 0, sw = 0;     // thread CPU seconds, of them in Smith-Waterman
    uint64_t cells = 0;
};

std::string callLines(FAHandle& fa, const std::vector<Contig>& contigs, const std::deque<SVCalledCandidate>& calls)
{
    std::string out, ref;
    for (const SVCalledCandidate& c : calls) {
        const char* contig = contigs[size_t(c.contig0)].name;
        ref.assign(size_t(c.pos1 - c.pos0), '\0');
        const int n = fa.read(contig, c.pos0, c.pos1, ref.data());
        ref.resize(size_t(std::max(n, 0)));
        out += std::string(contig) + "\t" + std::to_string(c.pos0 + 1) + "\t" + ref + "\t";
        for (size_t i = 0; i < c.consensuses.size(); ++i) {
            if (i) out += ',';
            out += c.consensuses[i];
        }
        out += "\t";
        for (size_t i = 0; i < c.allele_support.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(c.allele_support[i]);
        }
        out += "\t";
        for (size_t g = 0; g < c.hapGroups.size(); ++g) {
            if (g) out += ";";
            for (size_t k = 0; k < c.hapGroups[g].size(); ++k) {
                if (k) out += ',';
                out += std::to_string(c.hapGroups[g][k]);
            }
        }
        out += "\t" + c.callName + "\n";
    }
    return out;
}

// Calls of one window (window) or one candidate (candidate).
void runCall(const Options& o, const ReadCache& base, const Shared& sh, const std::deque<SVCandidate>& cands,
             size_t k, TaskOutput& out)
{
    static std::mutex cloning; // clones share the base's header and handles while made
    std::unique_ptr<ReadCache> cache;
    std::unique_ptr<FAHandle> fa;
    {
        std::lock_guard<std::mutex> lock(cloning);
        cache = base.clone(nullptr);
        fa = sh.fa->clone();
    }
    const double cpu0 = threadSeconds();
    const SwTally sw0 = swTally();
    DiveZadaRE::Param param;
    param.group_mode = o.groupMode;
    param.debug = o.debug;
    SvCallContext ctx(cache.get(), param, fa.get());
    ctx.contigs = &sh.contigs;
    if (!o.bamOutput.empty()) ctx.hapRecords = &out.records;
    std::deque<SVCalledCandidate> calls;
    if (o.what == "window") {
        const Region& reg = o.regions[k];
        const auto it = sh.byName.find(reg.contig);
        if (it == sh.byName.end() || !cache->setContig(reg.contig.c_str()))
            throw RuntimeError("unknown contig in region \"" + reg.text + "\"");
        cache->fill(reg.start, reg.end);
        callWindowClips(ctx, it->second, reg.start, reg.end, calls);
        out.span = reg.end - reg.start;
    } else {
        const SVCandidate& c = cands[o.indices[k]];
        const RouteWindow lw = longDelWindow(param, c);
        const bool longDel = lw.ok;
        out.span = uint32_t(longDel ? lw.eExt - lw.sExt : candidateWindow(param, c).eExt - candidateWindow(param, c).sExt);
        out.text = "candidate\t" + std::to_string(o.indices[k]) + "\t" + (longDel ? "longdel" : "bases") + "\n";
        if (longDel)
            callLongDelByConsensus(ctx, c, calls);
        else
            callCandidateBasesByConsensus(ctx, c, calls);
    }
    out.text += callLines(*fa, sh.contigs, calls);
    out.cpu = threadSeconds() - cpu0;
    out.sw = 1e-9 * double(swTally().nanos - sw0.nanos);
    out.cells = swTally().cells - sw0.cells;
}

// The expected cost of calling a window: consensus building aligns every
// clip against consensuses of about its length, so the squared clip
// lengths. A long insertion has a short window and the costliest clips.
uint64_t windowCost(const ReadCache& base, const Region& reg)
{
    static std::mutex cloning; // clones share the base's header and handles while made
    std::unique_ptr<ReadCache> cache;
    {
        std::lock_guard<std::mutex> lock(cloning);
        cache = base.clone(nullptr);
    }
    if (!cache->setContig(reg.contig.c_str())) return 0;
    cache->fill(reg.start, reg.end);
    DiveZadaRE::Param param;
    SvCallContext ctx(cache.get(), param);
    std::vector<Read*> reads;
    ClipAnchorMap anchors;
    std::vector<SvReadClip> clips;
    getReadClips(ctx, *cache, reg.start, reg.end, false, {}, 0, 0, reads, anchors, clips);
    uint64_t cost = 0;
    for (const SvReadClip& c : clips) {
        const uint64_t n = uint64_t(std::max(c.eoff() - c.soff(), 0));
        cost += n * n;
    }
    return cost;
}

// Smith-Waterman share of the calling time by window size.
void reportSw(const std::vector<TaskOutput>& outputs)
{
    const struct {
        uint32_t upTo;
        const char* name;
    } bins[] = {{1000, "<1k"}, {5000, "1k-5k"}, {20000, "5k-20k"}, {UINT32_MAX, ">=20k"}};
    std::fprintf(stderr, "window\tn\tcpu_s\tsw_s\tsw_share\tcells\tcells_per_s\n");
    for (const auto& b : bins) {
        const uint32_t lo = &b == bins ? 0 : (&b - 1)->upTo;
        size_t n = 0;
        double cpu = 0, sw = 0;
        uint64_t cells = 0;
        for (const TaskOutput& t : outputs) {
            if (t.span < lo || t.span >= b.upTo) continue;
            ++n;
            cpu += t.cpu;
            sw += t.sw;
            cells += t.cells;
        }
        if (n == 0) continue;
        std::fprintf(stderr, "%s\t%zu\t%.2f\t%.2f\t%.3f\t%.4g\t%.4g\n", b.name, n, cpu, sw, cpu > 0 ? sw / cpu : 0.0,
                     double(cells), sw > 0 ? double(cells) / sw : 0.0);
    }
}

std::string clipText(SvReadClip& c)
{
    int32_t n = 0;
    const char* s = clipSequence(c, n);
    return s ? std::string(s, size_t(n)) : std::string("*");
}

double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Dynamic-programming cells and thread CPU time of the polishing passes.
std::atomic<uint64_t> polishCells{0};
std::atomic<uint64_t> polishNanos{0};

// Everything one window prints.
std::string runWindow(const Options& o, const ReadCache& base, const std::vector<std::string>& hapSeqs,
                      const Region& reg)
{
    static std::mutex cloning; // clones share the base's header and handles while made
    std::unique_ptr<ReadCache> cache;
    {
        std::lock_guard<std::mutex> lock(cloning);
        cache = base.clone(nullptr);
    }
    DiveZadaRE::Param param;
    SvCallContext ctx(cache.get(), param);
    std::string out = "region\t" + reg.text + "\n";
    if (!cache->setContig(reg.contig.c_str())) return out + "error\tunknown contig\n";
    cache->fill(reg.start, reg.end);
    std::vector<Read*> reads;
    ClipAnchorMap anchors;
    std::vector<SvReadClip> clips;
    getReadClips(ctx, *cache, reg.start, reg.end, false, {}, 0, 0, reads, anchors, clips);
    char buf[256];
    if (o.what == "clips") {
        for (SvReadClip& c : clips) {
            std::snprintf(buf, sizeof buf, "clip\t%s\t%d\t%d\t%d\t%d\t%u\t%u\t", c.rc.read->qname, c.rc.read->l_qseq,
                          c.soff(), c.eoff(), c.reversed ? 1 : 0, c.rc.rstart, c.rc.rend);
            out += buf + clipText(c) + "\n";
        }
        for (const auto& [name, a] : anchors) {
            const bool l = a.bnds[0].read != nullptr, r = a.bnds[1].read != nullptr;
            if (l == r) continue;
            const ClipBound& b = a.bnds[l ? 0 : 1];
            std::snprintf(buf, sizeof buf, "anchor\t%s\t%s\t%d\t%d\t%d\t%d\n", name.c_str(), l ? "L" : "R",
                          b.readIndex, b.refPos, b.origOff, b.seqOff);
            out += buf;
        }
    } else if (!clips.empty()) {
        HapConsensus hap;
        hap.seq = clipText(clips.front());
        hap.clips = clips;
        for (int pass = 1; pass <= o.passes; ++pass) {
            const std::string before = hap.seq;
            uint64_t cells = 0;
            for (const SvReadClip& c : hap.clips) cells += uint64_t(c.eoff() - c.soff()) * hap.seq.size();
            const double t = threadSeconds();
            refineConsensus(ctx, hap);
            polishNanos += uint64_t((threadSeconds() - t) * 1e9);
            polishCells += cells;
            std::snprintf(buf, sizeof buf, "pass\t%d\t%zu\t", pass, hap.seq.size());
            out += buf + hap.seq + "\n";
            if (hap.seq == before) break;
        }
    }
    if (!hapSeqs.empty()) {
        std::vector<HapConsensus> haps;
        for (const std::string& s : hapSeqs) haps.push_back(HapConsensus{s, {}});
        std::vector<KmerAssignment> report;
        matchDanglingReadsByKmer(ctx, anchors, haps, &report);
        for (const KmerAssignment& a : report) {
            std::snprintf(buf, sizeof buf, "assign\t%s\t%d\t%.6f\t%.6f\n", a.name.c_str(), a.hap, a.best, a.second);
            out += buf;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    const char* usage = "usage: bench_longread clips|polish|window|candidate -r ref.fa -i reads.bam [-t N] [--passes N] "
                        "[--haps FASTA] [--group_mode M] [--bam_output BAM] [--debug N] "
                        "[--candidate FILE --index I[,J...|all]] REGION...";
    if (argc < 2) fail(usage);
    o.what = argv[1];
    if (o.what != "clips" && o.what != "polish" && o.what != "window" && o.what != "candidate") fail(usage);
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "-r")
            o.ref = value();
        else if (a == "-i")
            o.reads = value();
        else if (a == "-t")
            o.threads = std::atoi(value().c_str());
        else if (a == "--passes")
            o.passes = std::atoi(value().c_str());
        else if (a == "--haps")
            o.haps = value();
        else if (a == "--group_mode")
            o.groupMode = std::atoi(value().c_str());
        else if (a == "--bam_output")
            o.bamOutput = value();
        else if (a == "--debug")
            o.debug = std::atoi(value().c_str());
        else if (a == "--candidate")
            o.candidates = value();
        else if (a == "--index")
            o.indexText = value();
        else if (!a.empty() && a[0] == '-')
            fail("unknown option " + a);
        else
            o.regions.push_back(parseRegion(a));
    }
    const bool calling = o.what == "window" || o.what == "candidate";
    if (o.reads.empty()) fail(usage);
    if (o.what == "candidate" ? o.candidates.empty() || o.indexText.empty() : o.regions.empty()) fail(usage);
    if (calling && o.ref.empty()) fail(o.what + " needs the reference (-r)");
    if (o.groupMode < 0 || o.groupMode > 2) fail("--group_mode must be 0, 1 or 2");
    if (o.threads < 1 || o.passes < 0) fail("-t must be at least 1 and --passes at least 0");
    try {
        std::unique_ptr<FAHandle> fa;
        if (!o.ref.empty()) fa = std::make_unique<FAHandle>(o.ref.c_str());
        std::vector<std::unique_ptr<BAMHandle>> inputs;
        inputs.push_back(openBamHandle(o.reads, fa.get(), true));
        ReadCache base(std::vector<BAMHandle*>{inputs.back().get()});
        const std::vector<std::string> hapSeqs = o.haps.empty() ? std::vector<std::string>() : readFasta(o.haps);

        Shared sh;
        std::deque<SVCandidate> cands;
        if (calling) {
            sh.fa = fa.get();
            fa->getContigs(sh.contigs, sh.byName);
        }
        if (o.what == "candidate") {
            loadCandidates("bench_longread", o.candidates, sh.byName, cands);
            if (o.indexText == "all") {
                for (size_t i = 0; i < cands.size(); ++i) o.indices.push_back(i);
            } else {
                for (size_t p = 0; p < o.indexText.size();) {
                    const size_t q = std::min(o.indexText.find(',', p), o.indexText.size());
                    const std::string t = o.indexText.substr(p, q - p);
                    char* e = nullptr;
                    const long v = std::strtol(t.c_str(), &e, 10);
                    if (t.empty() || *e || v < 0 || size_t(v) >= cands.size())
                        fail("--index \"" + t + "\" is not a candidate number (0 to " +
                             std::to_string(long(cands.size()) - 1) + ")");
                    o.indices.push_back(size_t(v));
                    p = q + 1;
                }
            }
        }
        const size_t tasks = o.what == "candidate" ? o.indices.size() : o.regions.size();

        const auto t0 = std::chrono::steady_clock::now();
        thread_coop pool;
        for (int i = 0; i < o.threads; ++i) pool.add_thread([] {});
        std::vector<TaskOutput> outputs(tasks);
        // The costliest windows first (a first pass over their clips says
        // which): one started last would leave the other threads idle.
        // Outputs still go out in task order.
        std::vector<size_t> order(tasks);
        for (size_t k = 0; k < tasks; ++k) order[k] = k;
        if (o.what == "window") {
            std::vector<uint64_t> cost(tasks, 0);
            std::vector<std::future<void>> costed;
            for (size_t k = 0; k < tasks; ++k)
                costed.push_back(pool.async([&, k] { cost[k] = windowCost(base, o.regions[k]); }));
            for (auto& f : costed) f.get();
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost[a] > cost[b]; });
        }
        std::vector<std::future<void>> done;
        for (const size_t k : order)
            done.push_back(pool.async([&, k] {
                if (calling)
                    runCall(o, base, sh, cands, k, outputs[k]);
                else
                    outputs[k].text = runWindow(o, base, hapSeqs, o.regions[k]);
            }));
        std::string error;
        for (auto& f : done) {
            try {
                f.get();
            } catch (const std::exception& e) {
                if (error.empty()) error = e.what();
            }
        }
        pool.join();
        if (!error.empty()) fail(error);
        if (!o.bamOutput.empty()) {
            // Queued in task order on this thread: the same file at any thread count.
            OutputHeaderSpec spec;
            spec.header = base.header();
            HapBamWriter writer(spec, ReadWriter::Options{});
            writer.open(o.bamOutput);
            for (TaskOutput& t : outputs)
                for (OwnedBamRecord& r : t.records) writer.queue(r.release());
            writer.flush(INT32_MAX);
            writer.close();
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (const TaskOutput& t : outputs)
            if (std::fwrite(t.text.data(), 1, t.text.size(), stdout) != t.text.size()) fail("cannot write the output");
        if (std::fflush(stdout) != 0) fail("cannot write the output");
        std::fprintf(stderr, "windows %zu threads %d: %.3f s\n", tasks, o.threads, secs);
        if (calling) reportSw(outputs);
        if (polishNanos > 0)
            std::fprintf(stderr, "polishing: %.4g cells in %.3f s of thread time, %.4g cells/s per thread\n",
                         double(polishCells), 1e-9 * double(polishNanos),
                         double(polishCells) / (1e-9 * double(polishNanos)));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
