// BGZF compression and decompression throughput, ours against the bgzip
// command at the same thread count on the same file.
//
//   bench_bgzf [-d] [-o] [-b blocks] [file] [threads...]
//
// -d: decompression only. -o: our side only, run once (for profiling).
// -b: blocks our reader inflates ahead (default: the handle's own choice).
// Without a file, 256 MB of alignment-like text is generated once into
// /tmp. Throughput is uncompressed MB per wall-clock second; the best of
// three runs counts, ours and bgzip's taken in turns. Decompressed output goes to /dev/null on both sides.
// With more than one thread our writer compresses on a pool of that many
// workers and our reader inflates ahead on one; both sides read bgzip's
// file. Input is read, and output written, in 64 kB pieces as bgzip does.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "tests/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User + system CPU seconds of this process (self) or its finished children.
double cpuSeconds(int who)
{
    struct rusage ru;
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the calling thread.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall and CPU time of one run; `own`: the CPU time of our calling thread
// alone (the reader or the writer), the part no worker can take over.
struct Cost {
    double wall = 1e30;
    double cpu = 1e30;
    double own = 1e30;
};

// SAM-like lines: names, coordinates, random bases and qualities.
std::string makeInput(size_t bytes)
{
    std::string path = "/tmp/pel_bgzf_bench_input.txt";
    if (fileSize(path.c_str()) == static_cast<int64_t>(bytes)) return path;
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    if (!out) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::mt19937_64 rng(42);
    std::string line;
    size_t written = 0;
    uint64_t pos = 10000;
    while (written < bytes) {
        line.clear();
        pos += rng() % 40;
        line += "read" + std::to_string(rng() % 100000000) + "\t" + std::to_string((rng() % 4) * 16 + 83) +
                "\tchr" + std::to_string(rng() % 22 + 1) + "\t" + std::to_string(pos) + "\t60\t151M\t=\t" +
                std::to_string(pos + 300) + "\t451\t";
        for (int i = 0; i < 151; ++i) line += "ACGT"[rng() % 4];
        line += '\t';
        for (int i = 0; i < 151; ++i) line += static_cast<char>('5' + (rng() % 100 < 80 ? 10 : rng() % 10));
        line += "\tRG:Z:grp1\tNM:i:" + std::to_string(rng() % 4) + "\n";
        size_t k = std::min(line.size(), bytes - written);
        if (out->write(line.data(), k) != static_cast<int64_t>(k)) std::exit(1);
        written += k;
    }
    if (out->close() != 0) std::exit(1);
    return path;
}

// Workers as the driver starts them: they serve the queues until join(),
// which wakes them at once (a polling worker would keep the teardown
// waiting for its poll to time out).
struct Pool {
    thread_coop pool;
    explicit Pool(int n)
    {
        for (int i = 0; i < n; ++i) pool.add_thread([] {});
    }
    ~Pool() { pool.join(); }
};

Cost oursCompress(const std::string& in, const std::string& out, int threads)
{
    double c0 = cpuSeconds(RUSAGE_SELF);
    double w0 = threadCpuSeconds();
    auto t0 = Clock::now();
    // Input in 64 kB reads straight from the file, as bgzip reads it.
    const int src = ::open(in.c_str(), O_RDONLY);
    if (src < 0) std::exit(1);
    BGZFHandle w(openIOHandle(out.c_str(), "w"), -1);
    std::unique_ptr<Pool> pool;
    if (threads > 1) {
        pool = std::make_unique<Pool>(threads);
        if (w.setAsync(&pool->pool, nullptr, nullptr, nullptr) < 0) std::exit(1);
    }
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::read(src, buf.data(), buf.size())) > 0)
        if (w.write(buf.data(), static_cast<size_t>(n)) != n) std::exit(1);
    ::close(src);
    if (n < 0 || w.close() != 0) {
        std::fprintf(stderr, "compression failed: %s\n", w.errorText());
        std::exit(1);
    }
    double writer = threadCpuSeconds() - w0;
    pool.reset();
    return {seconds(t0), cpuSeconds(RUSAGE_SELF) - c0, writer};
}

Cost oursDecompress(const std::string& in, int threads, int blocks)
{
    double c0 = cpuSeconds(RUSAGE_SELF);
    double r0 = threadCpuSeconds();
    auto t0 = Clock::now();
    BGZFHandle r(openIOHandle(in.c_str(), "r"), -1);
    std::unique_ptr<Pool> pool;
    if (threads > 1) {
        pool = std::make_unique<Pool>(threads);
        r.setReadAhead(&pool->pool, blocks);
    }
    // Like the bgzip command: 64 kB pieces straight to the output, no
    // second buffer (a buffered handle would add a copy and a system call
    // per 16 kB that have nothing to do with BGZF).
    const int sink = ::open("/dev/null", O_WRONLY);
    if (sink < 0) std::exit(1);
    std::vector<char> buf(1 << 16);
    int64_t n;
    while ((n = r.read(buf.data(), buf.size())) > 0)
        if (::write(sink, buf.data(), static_cast<size_t>(n)) != n) std::exit(1);
    if (n < 0) {
        std::fprintf(stderr, "decompression failed: %s\n", r.errorText());
        std::exit(1);
    }
    ::close(sink);
    double reader = threadCpuSeconds() - r0;
    r.setReadAhead(nullptr);
    pool.reset();
    return {seconds(t0), cpuSeconds(RUSAGE_SELF) - c0, reader};
}

Cost shell(const std::string& cmd)
{
    double c0 = cpuSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return {seconds(t0), cpuSeconds(RUSAGE_CHILDREN) - c0};
}

void keepBest(Cost& b, const Cost& c)
{
    b.wall = std::min(b.wall, c.wall);
    b.cpu = std::min(b.cpu, c.cpu);
    b.own = std::min(b.own, c.own);
}

// Best wall time and best CPU time of `runs` runs of each side, taken in
// turns: the machine's speed drifts (other load, clock), and runs side by
// side see the same drift. Without `both`, our side only.
template <class F, class G>
std::pair<Cost, Cost> bestInTurns(F ours, G theirs, int runs, bool both)
{
    Cost a, b;
    for (int i = 0; i < runs; ++i) {
        keepBest(a, ours());
        if (both) keepBest(b, theirs());
    }
    return {a, b};
}

} // namespace

int main(int argc, char** argv)
{
    bool decompressOnly = false;
    bool oursOnly = false;
    int blocks = 0;
    int a = 1;
    for (; a < argc && argv[a][0] == '-' && argv[a][1] != 0; ++a) {
        if (std::strcmp(argv[a], "-d") == 0) {
            decompressOnly = true;
        } else if (std::strcmp(argv[a], "-o") == 0) {
            oursOnly = true;
        } else if (std::strcmp(argv[a], "-b") == 0 && a + 1 < argc) {
            blocks = std::atoi(argv[++a]);
        } else {
            std::fprintf(stderr, "usage: bench_bgzf [-d] [-o] [-b blocks] [file|-] [threads...]\n");
            return 2;
        }
    }
    std::string input = a < argc && std::strcmp(argv[a], "-") != 0 ? argv[a] : makeInput(256u << 20);
    std::vector<int> threads;
    for (int i = a + 1; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    if (threads.empty()) threads = {1, 2, 4, 8};
    double mb = static_cast<double>(fileSize(input.c_str())) / 1e6;
    std::string ours_gz = "/tmp/pel_bgzf_bench_ours.gz", theirs_gz = "/tmp/pel_bgzf_bench_bgzip.gz";

    std::printf("input %s, %.1f MB\n", input.c_str(), mb);
    // ratio = bgzip time / our time: above 1 means we are faster. CPU
    // ratios stay meaningful on a busy machine, where wall times scatter.
    std::printf("%-6s %7s %11s %11s %10s %9s %9s %9s\n", "", "threads", "ours MB/s", "bgzip MB/s", "wall ratio",
                "ours cpu", "bgzip cpu", "cpu ratio");
    auto row = [&](const char* what, int t, Cost ours, Cost theirs) {
        if (oursOnly) {
            std::printf("%-6s %7d %11.0f %11s %10s %8.2fs\n", what, t, mb / ours.wall, "-", "-", ours.cpu);
        } else {
            std::printf("%-6s %7d %11.0f %11.0f %9.2fx %8.2fs %8.2fs %8.2fx\n", what, t, mb / ours.wall,
                        mb / theirs.wall, theirs.wall / ours.wall, ours.cpu, theirs.cpu, theirs.cpu / ours.cpu);
        }
        if (t > 1) std::printf("%-6s %7d calling thread cpu %.2fs\n", "", t, ours.own);
        std::fflush(stdout);
    };
    const int runs = oursOnly ? 1 : 3;
    if (decompressOnly || oursOnly) {
        // The file both sides read: bgzip's own output at one thread.
        shell("bgzip -c '" + input + "' > " + theirs_gz);
    }
    for (int t : threads) {
        const std::string at = " -@" + std::to_string(t);
        if (!decompressOnly) {
            const std::string cmd = "bgzip" + at + " -c '" + input + "' > " + theirs_gz;
            auto [c_ours, c_theirs] = bestInTurns([&] { return oursCompress(input, ours_gz, t); },
                                                  [&] { return shell(cmd); }, runs, !oursOnly);
            row("comp", t, c_ours, c_theirs);
        }
        const std::string cmd = "bgzip -d" + at + " -c " + theirs_gz + " > /dev/null";
        auto [d_ours, d_theirs] = bestInTurns([&] { return oursDecompress(theirs_gz, t, blocks); },
                                              [&] { return shell(cmd); }, runs, !oursOnly);
        row("decomp", t, d_ours, d_theirs);
    }
    if (!decompressOnly)
        std::printf("compressed size: ours %ld, bgzip %ld bytes\n", static_cast<long>(fileSize(ours_gz.c_str())),
                static_cast<long>(fileSize(theirs_gz.c_str())));
    std::remove(ours_gz.c_str());
    std::remove(theirs_gz.c_str());
    return 0;
}
