#pragma once

// bench_vcf index IN [OUT] and bench_vcf sort OUT IN... [-t N] [--tmp DIR];
// argv[0] is the subcommand. Exit status 0, or 1 after a message.
int vcfIndexMain(int argc, char** argv);
int vcfSortMain(int argc, char** argv);
