// The end of the score pass: the UMI error models are trained from the
// allele counts of the whole run and travel to the marking pass inside the
// score file's header, each model file Base64-encoded on one line.

#include "algo/dedup/UmiContext.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algo/core/Algo.h"
#include "algo/umi/group/BarcodeECC.h"
#include "algo/umi/model/UmiBigDataModel.h"
#include "base/Base64.h"
#include "base/Error.h"
#include "readdata/io/OutputFile.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"

using UMI_MODEL::UMIBaseErrorModel;
using UMI_MODEL::UMIIndelErrorModel;

namespace {

constexpr const char* kTempBase = "pelorath_dedup";

struct TrainedModels {
    std::unique_ptr<UMIBaseErrorModel> base;
    std::unique_ptr<UMIIndelErrorModel> indel;
    std::unique_ptr<UMIBaseErrorModel> duplexBase;
    std::unique_ptr<UMIIndelErrorModel> duplexIndel;
};

// A unique temporary file, removed when it goes out of scope.
class TempModelFile {
public:
    explicit TempModelFile(const std::string& dir) : path_(Algo::tempfile(dir, kTempBase, 0)) {}
    ~TempModelFile()
    {
        std::remove(path_.c_str());
        forgetCreated(path_);
    }
    TempModelFile(const TempModelFile&) = delete;
    TempModelFile& operator=(const TempModelFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole file; false when it cannot be opened or read to its end.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buffer[16384];
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, f);
        out.insert(out.end(), buffer, buffer + got);
        if (got < sizeof buffer) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    return ok;
}

double correctionOf(const int64_t* c, const std::vector<double>* rates, bool debug)
{
    if (!rates || rates->empty()) return 0;
    const size_t last = rates->size() - 1;
    double correction = 0;
    for (int g = 0; g < 16; ++g) {
        const double w = double(c[5 + g]) / double(c[0]);
        const double rate = (*rates)[std::min(size_t(g + 2), last)];
        if (debug) std::fprintf(stderr, "grpCnt[%d] = %" PRId64 " w %g err %g\n", g, c[5 + g], w, rate);
        correction += w * rate * 2;
    }
    return correction;
}

// A big-data model trained from the context's counts, or null when the
// counts give no estimate; rates: its tree model's factors by group size.
template <typename Model, typename Tree>
std::unique_ptr<Model> trainBigData(const UmiContext& ctx, const std::vector<double>*& rates)
{
    auto model = std::make_unique<Model>(ctx.param);
    if (!model->train(*ctx.alleleCount)) return nullptr;
    if (const auto* tree = dynamic_cast<const Tree*>(model->errorModel(0, 0))) rates = &tree->mu();
    return model;
}

// The strand models from the run's counts, and the duplex pair from the
// duplex counters when the UMIs carry a strand digit.
TrainedModels trainAll(const UmiContext& ctx)
{
    TrainedModels m;
    const std::vector<double>* baseRates = nullptr;
    const std::vector<double>* indelRates = nullptr;
    if (ctx.param.err_model_mode & 1)
        m.base = trainBigData<UMI_MODEL::UMIBaseErrorModelByBigData, UMI_MODEL::PCRAsBranchTreeBaseErrorModel>(
            ctx, baseRates);
    if (ctx.param.err_model_mode & 2)
        m.indel = trainBigData<UMI_MODEL::UMIIndelErrorModelByBigData, UMI_MODEL::PCRAsBranchTreeIndelErrorModel>(
            ctx, indelRates);
    if (ctx.barcodeModel && ctx.barcodeModel->mode() == 1) {
        DuplexModels d = deriveDuplexModels(ctx.param, ctx.alleleCount->duplexCounters, baseRates, indelRates);
        m.duplexBase = std::move(d.base);
        m.duplexIndel = std::move(d.indel);
    }
    return m;
}

} // namespace

bool embedModelFile(VCFHeader& header, int n, const std::string& path)
{
    // The whole file goes on the line, however long it is.
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes) || bytes.empty()) return false;
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        throw RuntimeError(format_message("Model file %s is too large to embed\n", path.c_str()));
    header.addLine("consensus_mod_" + std::to_string(n), base64Encode(bytes.data(), uint32_t(bytes.size()), true));
    return true;
}

DuplexModels deriveDuplexModels(const UMIParam& param, const int64_t* c, const std::vector<double>* baseRates,
                                const std::vector<double>* indelRates)
{
    DuplexModels out;
    const bool debug = param.debug != 0;
    constexpr double kFloor = 1e-9;
    if ((param.err_model_mode & 1) && c[0] > 0) {
        const double correction = correctionOf(c, baseRates, debug);
        double rate = double(c[1]) / double(c[0]) * 0.5 - correction;
        if (!(rate >= kFloor)) rate = kFloor;
        std::fprintf(stderr, "duplex base cnt: nobs %" PRId64 " nsub %" PRId64 " err_rate %f correction -%f\n", c[0],
                     c[1], rate, correction);
        out.base = std::make_unique<UMIBaseErrorModel>(param, "UMIBaseErrorModel");
        out.base->setModelParams(&rate, 1);
    }
    if ((param.err_model_mode & 2) && out.base && c[2] > 0) {
        // The denominator is c[0], as for the base model.
        const double correction = correctionOf(c, indelRates, debug);
        double rate = double(c[3] + c[4]) * 0.5 / double(c[2]) * 0.5 - correction;
        if (!(rate >= kFloor)) rate = kFloor;
        std::fprintf(stderr,
                     "duplex indel cnt: nobs %" PRId64 " nins %" PRId64 " %f ndel %" PRId64
                     " %f err_rate %f correction -%f\n",
                     c[2], c[3], double(c[3]) / double(c[2]), c[4], double(c[4]) / double(c[2]), rate, correction);
        out.indel = std::make_unique<UMIIndelErrorModel>(param, "UMIIndelErrorModel");
        // Insertion and deletion rates with their extension: the indel
        // class takes all four or falls back to its defaults.
        const double params[4] = {rate, 0.25, rate, 0.25};
        out.indel->setModelParams(params, 4);
    }
    return out;
}

void UmiContext::trainModels(const std::string& prefix)
{
    if (!alleleCount) return;
    if (debug > 1) {
        std::vector<std::string> names;
        if (header)
            for (const Contig& c : header->contigs) names.emplace_back(c.name ? c.name : "");
        alleleCount->dump(stderr, &names);
    }
    TrainedModels m = trainAll(*this);
    const struct {
        const UMI_MODEL::UMIErrorModel* model;
        const char* suffix;
        const char* what;
    } files[] = {
        {m.base.get(), ".base", "base"},
        {m.indel.get(), ".indel", "indel"},
        {m.duplexBase.get(), ".duplex.base", "duplex base"},
        {m.duplexIndel.get(), ".duplex.indel", "duplex indel"},
    };
    for (const auto& f : files) {
        if (!f.model) continue;
        const std::string path = prefix + f.suffix;
        f.model->save(path);
        std::fprintf(stderr, "dump %s model to %s\n", f.what, path.c_str());
    }
}

void UmiContext::writeModelHeader(VCFHeader& out)
{
    if (!alleleCount) return;
    if (debug != 0) trainModels(Algo::tempfile(tempDir, kTempBase, 0));
    TrainedModels m = trainAll(*this);
    const UMI_MODEL::UMIErrorModel* models[4] = {m.base.get(), m.indel.get(), m.duplexBase.get(),
                                                 m.duplexIndel.get()};
    bool written[4] = {models[0] != nullptr, models[1] != nullptr, models[2] != nullptr, models[3] != nullptr};
    int lines = 0;
    for (int n = 1; n <= 4; ++n) {
        bool& done = written[n - 1];
        if (((n == 2 || n == 3) && !written[0]) || (n == 4 && !written[1])) {
            done = false;
            continue;
        }
        TempModelFile file(tempDir);
        if (models[n - 1]) models[n - 1]->save(file.path());
        if (!embedModelFile(out, n, file.path())) {
            done = false;
            continue;
        }
        ++lines;
    }
    if (lines == 0) std::fprintf(stderr, "Not enought data. consensus mode is off!\n");
}
