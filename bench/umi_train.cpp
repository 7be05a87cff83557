// Trains the UMI error models from a UMI-ordered BAM (samtools sort -t XR)
// through trainFromReadStreams and writes their model files; prints the
// fitted rate of every family size and read flag, the objective
// evaluations and the times on standard error.
//
// usage: umi_train IN.bam [-t THREADS] [--mode 1|2|3] [-o PREFIX]
//   PREFIX.base.model and PREFIX.indel.model are written (default: umi_train)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "algo/umi/ClusterUmi.h"
#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiTrainFromReads.h"
#include "algo/umi/UmiTraining.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"

using namespace UMI_MODEL;

namespace {

void printRates(const UMIErrorModel& m)
{
    const auto& table = m.mainSet().modelTable;
    for (size_t f = 0; f < table.size(); ++f)
        for (size_t k = 0; k < table[f].size(); ++k) {
            const ErrorModel* c = table[f][k];
            if (!c) continue;
            double rate = -1;
            if (const auto* b = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(c)) rate = b->rate();
            if (const auto* i = dynamic_cast<const IndelErrorModel*>(c)) rate = i->params()[0];
            std::fprintf(stderr, "%s\tread%zu\tsize %zu\trate %.6g\n", m.name().c_str(), f,
                         table.size() == 1 ? size_t(0) : k + 2, rate);
        }
    std::fprintf(stderr, "%s\tevaluations %ld\n", m.name().c_str(), long(m.evaluations()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: umi_train IN.bam [-t THREADS] [--mode 1|2|3] [-o PREFIX]\n");
        return 1;
    }
    std::string input = argv[1], prefix = "umi_train";
    int threads = 1, mode = 3;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-t" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--mode" && i + 1 < argc)
            mode = std::atoi(argv[++i]);
        else if (a == "-o" && i + 1 < argc)
            prefix = argv[++i];
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    try {
        UMIParam param;
        param.init();
        ClusterUmiReadsByCoord clusterer(&param);
        thread_coop pool;
        for (int i = 1; i < threads; ++i) pool.add_thread([] {});
        UmiFileSource source(input);
        std::unique_ptr<UMIErrorModel> base, indel;
        const auto t0 = std::chrono::steady_clock::now();
        trainFromReadStreams(param, clusterer, base, indel, mode, {&source}, threads > 1 ? &pool : nullptr);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pool.join();
        std::fprintf(stderr, "threads %d wall %.3f s\n", threads, secs);
        if (base) {
            printRates(*base);
            base->save(prefix + ".base.model");
        }
        if (indel) {
            printRates(*indel);
            indel->save(prefix + ".indel.model");
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
