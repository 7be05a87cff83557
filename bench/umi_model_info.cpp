// Loads UMI error-model files with the model-file reader and prints, per
// file, its class and the rates it holds: the PCR factors mu of the
// big-data models, the error rate of a plain base model, the insertion and
// deletion rates of a plain indel model. Exits 1 when a file does not load.
//
// usage: umi_model_info MODEL...
#include <cstdio>
#include <string>

#include "algo/umi/model/UmiBigDataModel.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Error.h"

using namespace UMI_MODEL;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        try {
            const auto model = loadErrorModel(UMIParam(), argv[i]);
            std::printf("%s\tclass\t%s\n", argv[i], model->name().c_str());
            const ErrorModel* c = model->errorModel(2, 0);
            if (const auto* t = dynamic_cast<const PCRAsBranchTreeBaseErrorModel*>(c)) {
                for (size_t k = 0; k < t->mu().size() && k < 4; ++k) std::printf("%s\tmu%zu\t%.6g\n", argv[i], k + 1, t->mu()[k]);
            } else if (const auto* t = dynamic_cast<const PCRAsBranchTreeIndelErrorModel*>(c)) {
                std::printf("%s\tindel_rate\t%.6g\n", argv[i], t->indelRate());
            } else if (const auto* b = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(c)) {
                std::printf("%s\trate\t%.6g\n", argv[i], b->rate());
            } else if (const auto* d = dynamic_cast<const IndelErrorModel*>(c)) {
                std::printf("%s\tins_rate\t%.6g\n%s\tdel_rate\t%.6g\n", argv[i], d->params()[0], argv[i], d->params()[2]);
            }
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s: %s", argv[i], e.what());
            status = 1;
        }
    }
    return status;
}
