// Reading the UMI error models that the score pass stored in the score
// file's header (one Base64 model file per "consensus_mod_N" line), or that
// a training run saved under a path prefix.

#include "algo/dedup/UmiContext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Base64.h"
#include "base/Error.h"
#include "readdata/io/OutputFile.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

constexpr int kModelLines = 4;
// Model files are a few kilobytes; anything near this is not one of ours.
constexpr size_t kMaxModelBase64 = size_t(64) << 20;

std::string modelKey(int n) { return "consensus_mod_" + std::to_string(n); }

// Lines 1 and 3 hold base models, 2 and 4 indel models.
bool isBaseLine(int n) { return n % 2 == 1; }

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The decoded size of single-line Base64 text, or -1 when the text is not
// exactly that (the library decoder stops quietly at the first bad byte).
int64_t cleanBase64Size(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0) return -1;
    size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    for (size_t i = 0; i + pad < text.size(); ++i)
        if (base64Value(text[i]) < 0) return -1;
    return int64_t(text.size() / 4 * 3 - pad);
}

// Removes the temporary model file however the load ends.
struct TempModelFile {
    std::string path;
    ~TempModelFile()
    {
        if (path.empty()) return;
        std::remove(path.c_str());
        forgetCreated(path);
    }
};

void installModel(UmiContext& ctx, int n, std::unique_ptr<UMI_MODEL::UMIErrorModel> model)
{
    UMI_MODEL::UMIErrorModel* raw = model.get();
    const bool base = isBaseLine(n);
    const bool fits = base ? dynamic_cast<UMI_MODEL::UMIBaseErrorModel*>(raw) != nullptr
                           : dynamic_cast<UMI_MODEL::UMIIndelErrorModel*>(raw) != nullptr;
    // A model of the other kind in a slot would leave the slot silently
    // empty and consensus half off: refuse it.
    if (!fits) throw RuntimeError(format_message("not a %s model", base ? "base" : "indel"));
    model.release();
    switch (n) {
    case 1: ctx.baseModel.reset(static_cast<UMI_MODEL::UMIBaseErrorModel*>(raw)); break;
    case 2: ctx.indelModel.reset(static_cast<UMI_MODEL::UMIIndelErrorModel*>(raw)); break;
    case 3: ctx.duplexBaseModel.reset(static_cast<UMI_MODEL::UMIBaseErrorModel*>(raw)); break;
    default: ctx.duplexIndelModel.reset(static_cast<UMI_MODEL::UMIIndelErrorModel*>(raw)); break;
    }
}

} // namespace

bool hasConsensusModel(const VCFHeader& scoreHeader)
{
    size_t cursor = 0;
    return scoreHeader.getLine(modelKey(1).c_str(), cursor) != nullptr;
}

void UmiContext::loadModelsFromHeader(const VCFHeader& scoreHeader)
{
    for (int n = 1; n <= kModelLines; ++n) {
        const std::string key = modelKey(n);
        size_t cursor = 0;
        const char* value = scoreHeader.getLine(key.c_str(), cursor);
        if (!value) continue;
        auto fail = [&](const std::string& why) {
            return RuntimeError(format_message("%s: Failed to load model file of score file header line %s: %s\n",
                                               name.c_str(), key.c_str(), why.c_str()));
        };
        const std::string text = value;
        if (text.size() > kMaxModelBase64)
            throw fail(format_message("%zu characters of Base64, more than a model file can have", text.size()));
        const int64_t size = cleanBase64Size(text);
        if (size <= 0) throw fail("the value is not Base64 text");
        std::vector<uint8_t> bytes;
        if (base64DecodeSingleLine(text, bytes) != size) throw fail("the value is not Base64 text");

        TempModelFile tmp;
        tmp.path = Algo::tempfile(tempDir, "pelorath_dedup", 0);
        FILE* f = std::fopen(tmp.path.c_str(), "wb");
        if (!f)
            throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", name.c_str(), tmp.path.c_str(),
                                              std::strerror(errno)));
        const bool wrote = std::fwrite(bytes.data(), 1, size_t(size), f) == size_t(size);
        const int werr = errno;
        if (std::fclose(f) != 0 || !wrote)
            throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", name.c_str(), tmp.path.c_str(),
                                              std::strerror(wrote ? errno : werr)));
        try {
            installModel(*this, n, UMI_MODEL::loadErrorModel(param, tmp.path));
        } catch (const Exception& e) {
            std::string why = e.what();
            while (!why.empty() && why.back() == '\n') why.pop_back();
            throw fail(why);
        }
    }
    init();
}

void UmiContext::loadModels(const std::string& prefix)
{
    static const char* const kSuffix[kModelLines] = {".base", ".indel", ".duplex.base", ".duplex.indel"};
    for (int n = 1; n <= kModelLines; ++n) {
        const std::string path = prefix + kSuffix[n - 1];
        struct stat st;
        if (n > 1 && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
        try {
            installModel(*this, n, UMI_MODEL::loadErrorModel(param, path));
        } catch (const Exception& e) {
            std::string why = e.what();
            while (!why.empty() && why.back() == '\n') why.pop_back();
            throw RuntimeError(format_message("%s: Failed to load model file %s: %s\n", name.c_str(), path.c_str(),
                                              why.c_str()));
        }
    }
    init();
}
