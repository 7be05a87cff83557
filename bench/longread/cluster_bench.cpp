// Clustering of one signature file with the pruned and with the full pair
// enumeration of the tree merge, for bench/longread/sv_bench.sh:
//
//   bench_lr_cluster REF.fa.fai SIG.txt [--full-only]
//
// Prints the signature count, the seconds of each run and the candidate
// counts, and exits 1 when the two candidate lists differ. Depth bins are
// all zero (both runs see the same), so filter bits say nothing here.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/longread/SvCluster.h"
#include "base/Error.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_lr_cluster REF.fa.fai SIG.txt\n");
        return 2;
    }
    try {
        std::vector<std::string> names;
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        std::ifstream fai(argv[1]);
        for (std::string line; std::getline(fai, line);) {
            const size_t tab = line.find('\t');
            names.push_back(line.substr(0, tab));
            contigs.push_back({nullptr, 0, uint32_t(std::stoul(line.substr(tab + 1)))});
        }
        for (size_t i = 0; i < names.size(); ++i) {
            contigs[i].name = names[i].c_str();
            byName[names[i]] = int(i);
        }
        DiveZadaRE::Param param;
        std::vector<std::vector<uint64_t>> coverage;
        for (const Contig& c : contigs) coverage.emplace_back(coverageBinCount(c.length, param.cov_bin_size), 0);
        std::deque<SvEdgeSignature> sigs;
        std::deque<std::string> store;
        loadSignatures("bench", argv[2], byName, sigs, store);

        std::vector<std::string> lines[2];
        double seconds[2];
        for (int full = 0; full < 2; ++full) {
            SvCluster sc(contigs, param, coverage, 10000, nullptr, 0);
            sc.setPairPruning(full == 0);
            std::deque<SVCandidate> out;
            const auto t0 = std::chrono::steady_clock::now();
            sc.cluster(sigs, out);
            seconds[full] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            for (const SVCandidate& c : out) lines[full].push_back(candidateLine(c, contigs));
        }
        std::printf("signatures %zu; pruned %.2f s, %zu candidates; full %.2f s, %zu candidates; %s\n", sigs.size(),
                    seconds[0], lines[0].size(), seconds[1], lines[1].size(),
                    lines[0] == lines[1] ? "same candidates" : "CANDIDATES DIFFER");
        return lines[0] == lines[1] ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
