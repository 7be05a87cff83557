// bench_cnv: the copy-number steps one at a time, for the scripts beside
// this file. Subcommands: segment (segment_bench.cpp), svd and tn
// (pon_bench.cpp), snpseg (snpseg_bench.cpp), join and shift
// (join_bench.cpp).
#include <cstdio>
#include <cstring>
#include <exception>

#include "bench/cnv/bench_cnv.h"

// Looks the first argument up in a fixed table and hands the remaining ones to the matching
// subcommand, whose return value becomes the exit status. An exception derived from std::exception
// ends as one line on standard error and status 1, while a missing or unknown name prints the
// usage and gives 2.
int main(int argc, char** argv)
{
    struct Command {
        const char* name;
        int (*run)(int, char**);
    };
    static const Command kCommands[] = {{"segment", segmentCommand}, {"svd", svdCommand}, {"tn", tnCommand}, {"snpseg", snpsegCommand},
                                          {"join", joinCommand}, {"shift", shiftCommand}};
    if (argc >= 2)
        for (const Command& c : kCommands)
            if (std::strcmp(argv[1], c.name) == 0) {
                try {
                    // The subcommand sees neither the program's name nor its own: for "bench_cnv
                    // shift 100" it gets argc 1 and argv[0] is "100".
                    return c.run(argc - 2, argv + 2);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "bench_cnv %s: %s\n", c.name, e.what());
                    return 1;
                }
            }
    std::fprintf(stderr, "usage: bench_cnv segment VALUES.tsv [options]\n"
                         "       bench_cnv svd MATRIX.tsv OUT.h5 [--num_eigen_samples N] [--time]\n"
                         "       bench_cnv tn PANEL.h5 COUNTS.tsv PREFIX [--suspicious] [--exact FILE] [--time]\n"
                         "       bench_cnv snpseg TUMOR.het [--max_snp_iter N] [--signal FILE] [--debug] [--time]\n"
                         "       bench_cnv join TUMOR.het CALLS TN.tsv SAMPLE [--copies K] [--min_snp_width N] [--rounds R] [--model]\n"
                         "       bench_cnv shift N [--rounds R]\n");
    return 2;
}
