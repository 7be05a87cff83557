// CRAM block methods: compression and decompression throughput of each
// method on the qualities, names and bases of the example reads, cut into
// blocks of a typical container's size.
//
//   bench_cram_block [bam] [block_kb]
//
// Throughput is uncompressed MB per second on one thread, the best of three
// passes; the ratio is compressed / uncompressed bytes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "readdata/cram/CramBlock.h"
#include "tests/TestUtil.h"

namespace {

// The method and strategy fields are passed to the compressor; stored is the method number the
// block carries when it is decompressed.
struct Method {
    const char* name;
    int method;
    int stored;
    int strategy;
};

// The two gzip rows differ only in strategy. The rans1 row compresses with CRAM_RANS1 but its
// blocks are marked CRAM_RANS0 for decoding, which is why stored is kept apart from method.
const Method kMethods[] = {
    {"gzip", CRAM_GZIP, CRAM_GZIP, CRAM_GZ_FILTERED}, {"gzip_rle", CRAM_GZIP, CRAM_GZIP, CRAM_GZ_RLE},
    {"bzip2", CRAM_BZIP2, CRAM_BZIP2, 0},             {"lzma", CRAM_LZMA, CRAM_LZMA, 0},
    {"rans0", CRAM_RANS0, CRAM_RANS0, 0},             {"rans1", CRAM_RANS1, CRAM_RANS0, 0},
};

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each pass compresses the whole series into a list of blocks, then decompresses that list, timing
// the two halves separately. The last block takes the remainder: 2,500,000 bytes in blocks of
// 1,048,576 give two full blocks and one of 402,848.
void bench(const char* series, const std::string& data, size_t blockBytes, int level)
{
    std::printf("%-10s %9zu bytes\n", series, data.size());
    for (const Method& m : kMethods) {
        double bestC = 1e30, bestD = 1e30;
        size_t packed = 0;
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<std::pair<uint8_t*, size_t>> blocks;
            auto t0 = std::chrono::steady_clock::now();
            for (size_t at = 0; at < data.size(); at += blockBytes) {
                size_t n = std::min(blockBytes, data.size() - at);
                size_t out = 0;
                uint8_t* p = cram_buffer_compress(reinterpret_cast<const uint8_t*>(data.data() + at), n, &out,
                                                  m.method, level, m.strategy);
                if (!p) {
                    std::fprintf(stderr, "%s failed\n", m.name);
                    std::exit(1);
                }
                blocks.emplace_back(p, out);
            }
            bestC = std::min(bestC, seconds(t0));
            // Reset in each pass, so the ratio comes from one pass and not from the sum of three.
            packed = 0;
            t0 = std::chrono::steady_clock::now();
            size_t at = 0;
            for (auto& [p, out] : blocks) {
                cram_data_block b;
                b.data = p;
                b.comp_size = int32_t(out);
                // The list holds only compressed sizes, so the original size is worked out again
                // from the offset, with the same min as in the compression loop.
                b.uncomp_size = int32_t(std::min(blockBytes, data.size() - at));
                b.method = m.stored;
                if (cram_uncompress_block(&b) < 0) {
                    std::fprintf(stderr, "%s: decompression failed\n", m.name);
                    std::exit(1);
                }
                at += size_t(b.uncomp_size);
                packed += out;
                // Released through b.data rather than p, so it is the buffer the block holds after
                // decompression that is freed. This happens before the clock is read and so counts
                // as decompression time.
                std::free(b.data);
            }
            bestD = std::min(bestD, seconds(t0));
        }
        const double mb = double(data.size()) / 1e6;
        std::printf("  %-9s ratio %.3f  compress %8.1f MB/s  decompress %8.1f MB/s\n", m.name,
                    double(packed) / double(data.size()), mb / bestC, mb / bestD);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string bam = argc > 1 ? argv[1] : std::string(PEL_SOURCE_DIR) + "/examples/sample.bam";
    const size_t blockBytes = size_t(argc > 2 ? std::atoi(argv[2]) : 1024) * 1024;
    const std::string view = "samtools view " + testutil::shq(bam) + " | cut -f ";
    const std::string names = testutil::run(view + "1");
    // Line ends are stripped from bases and qualities so that only their own symbols are
    // compressed; the names keep theirs as separators.
    const std::string bases = testutil::run(view + "10 | tr -d '\\n'");
    const std::string quals = testutil::run(view + "11 | tr -d '\\n'");
    // samtools prints one line per read, so empty names mean that there is nothing to measure.
    if (names.empty()) {
        std::fprintf(stderr, "no reads from %s\n", bam.c_str());
        return 1;
    }
    std::printf("blocks of %zu KiB, level 5 (bzip2 and lzma as the writer uses them)\n", blockBytes / 1024);
    bench("qualities", quals, blockBytes, 5);
    bench("names", names, blockBytes, 5);
    bench("bases", bases, blockBytes, 5);
    return 0;
}
