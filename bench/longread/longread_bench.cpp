// The read clips and consensus polishing of the long-read caller from
// outside, one window at a time:
//
//   bench_longread clips  -r ref.fa -i reads.bam [-t N] [--haps FASTA] REGION...
//   bench_longread polish -r ref.fa -i reads.bam [-t N] [--passes N] [--haps FASTA] REGION...
//
// Regions are 1-based and inclusive (contig:start-end). Per region, in
// region order: "region" and the text given; clips: one "clip" line per
// solid clip and one "anchor" line per one-sided entry of the anchor map;
// polish: one "pass" line (pass, length, consensus) after each pass over
// the consensus seeded with the first clip, until N passes or no change.
// With --haps, every one-sided read matched to the haplotypes given:
// "assign", name, haplotype (-1 none), best and second-best score.
// Windows run on a pool of N threads; standard error gets the time.
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/sv/longread/SvConsensus.h"
#include "algo/sv/longread/SvReadClips.h"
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
    std::string what, ref, reads, haps;
    int threads = 1;
    int passes = 5;
    std::vector<Region> regions;
};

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
    const char* usage = "usage: bench_longread clips|polish -r ref.fa -i reads.bam [-t N] [--passes N] "
                        "[--haps FASTA] REGION...";
    if (argc < 2) fail(usage);
    o.what = argv[1];
    if (o.what != "clips" && o.what != "polish") fail(usage);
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
        else if (!a.empty() && a[0] == '-')
            fail("unknown option " + a);
        else
            o.regions.push_back(parseRegion(a));
    }
    if (o.reads.empty() || o.regions.empty()) fail(usage);
    if (o.threads < 1 || o.passes < 0) fail("-t must be at least 1 and --passes at least 0");
    try {
        std::unique_ptr<FAHandle> fa;
        if (!o.ref.empty()) fa = std::make_unique<FAHandle>(o.ref.c_str());
        std::vector<std::unique_ptr<BAMHandle>> inputs;
        inputs.push_back(openBamHandle(o.reads, fa.get(), true));
        ReadCache base(std::vector<BAMHandle*>{inputs.back().get()});
        const std::vector<std::string> hapSeqs = o.haps.empty() ? std::vector<std::string>() : readFasta(o.haps);

        const auto t0 = std::chrono::steady_clock::now();
        thread_coop pool;
        for (int i = 0; i < o.threads; ++i) pool.add_thread([] {});
        std::vector<std::string> outputs(o.regions.size());
        std::vector<std::future<void>> done;
        for (size_t k = 0; k < o.regions.size(); ++k)
            done.push_back(pool.async([&, k] { outputs[k] = runWindow(o, base, hapSeqs, o.regions[k]); }));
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
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (const std::string& s : outputs)
            if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) fail("cannot write the output");
        if (std::fflush(stdout) != 0) fail("cannot write the output");
        std::fprintf(stderr, "windows %zu threads %d: %.3f s\n", o.regions.size(), o.threads, secs);
        if (polishNanos > 0)
            std::fprintf(stderr, "polishing: %.4g cells in %.3f s of thread time, %.4g cells/s per thread\n",
                         double(polishCells), 1e-9 * double(polishNanos),
                         double(polishCells) / (1e-9 * double(polishNanos)));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
