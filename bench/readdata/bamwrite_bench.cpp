// Reading and rewriting a BAM file with its index, ours (BAM reader, then
// BamWriter compressing on a pool) against `samtools view -b` at the same
// thread count on the same input.
//
//   bench_bamwrite [file.bam] [threads...]
//
// Without a file, a coordinate-sorted BAM of 3 million 150-base reads is
// generated once into /tmp. Times are wall-clock seconds, best of three.

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/bam/bamimpl.h"
#include "tests/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes any file already at the path that is not empty, so after a change to the generator the old
// file has to be deleted by hand.
std::string makeInput()
{
    const std::string path = "/tmp/pel_bamwrite_bench_input.bam";
    if (fileSize(path.c_str()) > 0) return path;
    std::fprintf(stderr, "generating %s\n", path.c_str());
    bam_header_t h{};
    char name[] = "chr1";
    char* names[] = {name};
    uint32_t lens[] = {200000000};
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000000\n";
    h.n_targets = 1;
    // The header only borrows these local arrays and the text, so they stay in scope until the
    // writer is done.
    h.target_name = names;
    h.target_len = lens;
    h.text = text.data();
    h.l_text = static_cast<uint32_t>(text.size());
    BamWriter w(path, {});
    w.open(nullptr, &h, 1, 1);
    std::mt19937 rng(1);
    const int n = 3000000, len = 150;
    std::string seq(len, 'A'), qual(len, 30);
    bam1_t b{};
    uint32_t cigar = bam_cigar_gen(len, BAM_CMATCH);
    int pos = 0;
    for (int i = 0; i < n; ++i) {
        // Steps of 0 to 119 average 59.5, so 3 million reads end near 178.5 million, below the 200
        // million of chr1. Positions never fall, as the SO:coordinate header promises.
        pos += static_cast<int>(rng() % 120);
        for (char& c : seq) c = "ACGT"[rng() & 3];
        // Raw qualities from 2 to 40, without the offset of 33 used in text.
        for (char& q : qual) q = static_cast<char>(2 + rng() % 39);
        char rn[32];
        int nl = std::snprintf(rn, sizeof rn, "read%09d", i);
        if (bam_build(&b, rn, nl, (i & 1) ? 0x10 : 0, 0, pos, pos + len, 60, 1, &cigar, -1, -1, 0, len, seq.c_str(),
                      qual.c_str(), 0, nullptr) != 0 ||
            w.write(&b) != 0) {
            std::fprintf(stderr, "failed to generate the input\n");
            std::exit(1);
        }
    }
    std::free(b.data);
    if (w.done() != 0) {
        std::fprintf(stderr, "failed to generate the input: %s\n", w.errorText());
        std::exit(1);
    }
    return path;
}

// Workers poll every 20 ms.
struct Pool : testutil::WorkerPool {
    explicit Pool(int workers) : testutil::WorkerPool(workers, 20) {}
};

// One timed rewrite with its index. Any count above 0 adds that many workers to the calling
// thread, which is also how samtools understands -@; with 0 there is no pool.
double ours(const std::string& in, const std::string& out, int threads)
{
    auto t0 = Clock::now();
    BAMImpl r(in);
    r.open("r");
    if (r.readHeader() < 0) {
        std::fprintf(stderr, "cannot read %s: %s\n", in.c_str(), r.errorText());
        std::exit(1);
    }
    // Declared before the writer, so it is destroyed after it and the workers outlast their user.
    std::unique_ptr<Pool> p = threads > 0 ? std::make_unique<Pool>(threads) : nullptr;
    BamWriter w(out, {});
    w.open(nullptr, r.header(), 1, 1);
    if (p) w.setAsync(&p->pool);
    bam1_t* b = nullptr;
    while (r.read(&b) > 0)
        if (w.write(b) != 0) std::exit(1);
    bam_destroy(b);
    if (w.done() != 0) std::exit(1);
    // Taken before the locals are destroyed, so stopping the workers is not in the time.
    return seconds(t0);
}

// The index is a second command inside the timed span, because our writer makes its index while
// writing. --no-PG keeps samtools from adding its own header line.
double samtools(const std::string& in, const std::string& out, int threads)
{
    auto t0 = Clock::now();
    std::string cmd = "samtools view --no-PG -b -@ " + std::to_string(threads) + " -o '" + out + "' '" + in +
                      "' && samtools index -@ " + std::to_string(threads) + " '" + out + "'";
    int st = std::system(cmd.c_str());
    if (st != 0) std::exit(1);
    return seconds(t0);
}

} // namespace

int main(int argc, char** argv)
{
    // A "-" asks for the generated input while still allowing thread counts after it.
    std::string in = argc > 1 && std::strcmp(argv[1], "-") != 0 ? argv[1] : makeInput();
    std::vector<int> threads;
    for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    if (threads.empty()) threads = {1, 4};
    std::printf("input %s (%lld bytes); rewrite with index, best of 3\n", in.c_str(),
                static_cast<long long>(fileSize(in.c_str())));
    std::printf("%8s %12s %12s %8s\n", "threads", "ours s", "samtools s", "ratio");
    for (int t : threads) {
        double a = 1e30, s = 1e30;
        // The two sides alternate, so a drift in the machine's speed touches both; the 1e30 above
        // gives way to the first run.
        for (int k = 0; k < 3; ++k) {
            a = std::min(a, ours(in, "/tmp/pel_bamwrite_bench_ours.bam", t));
            s = std::min(s, samtools(in, "/tmp/pel_bamwrite_bench_samtools.bam", t));
        }
        // Our time over that of samtools, so below 1 means ours is faster: 6 s against 8 s prints
        // 0.75.
        std::printf("%8d %12.2f %12.2f %8.2f\n", t, a, s, a / s);
    }
    return 0;
}
