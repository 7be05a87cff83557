// CRAM decoding alone: every record of a CRAM through the input handle on
// one thread, no read cache and no output, so that the decoder's own speed
// can be set against `samtools view -c` (which decodes every record too).
//   bench_cram_decode FILE.cram REF.fa [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/cram/CramRef.h"
#include "readdata/ref/FAHandle.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE.cram REF.fa [repeats]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    try {
        FAHandle ref(argv[2]);
        double best = 1e30;
        long reads = 0;
        for (int k = 0; k < repeats; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            std::unique_ptr<BAMHandle> in = openBamHandle(argv[1], &ref, false);
            if (in->readHeader() != 0) throw RuntimeError(in->errorText());
            bam1_t* b = nullptr;
            long n = 0;
            int r;
            while ((r = in->read(&b)) > 0) ++n;
            bam_destroy(b);
            if (r < 0) throw RuntimeError(in->errorText());
            in.reset();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::min(best, s);
            reads = n;
        }
        CramRef::release(&ref);
        std::printf("%ld reads, best of %d: %.2f s, %.2f M reads/s\n", reads, repeats, best, reads / best / 1e6);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
