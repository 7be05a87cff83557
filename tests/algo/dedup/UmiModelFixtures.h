#pragma once

// UMI error models as the score pass stores them: model files written by
// the model classes' own save, in Base64 for "consensus_mod_N" header lines.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "algo/umi/model/UmiModel.h"
#include "base/Base64.h"

namespace umimodeltest {

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Base64 text of the model's file (saved in dir, then removed).
inline std::string modelLine(const UMI_MODEL::UMIErrorModel& model, const std::string& dir)
{
    const std::string path = dir + "/model.tmp";
    model.save(path);
    const std::string bytes = slurp(path);
    std::filesystem::remove(path);
    return base64Encode(bytes.data(), uint32_t(bytes.size()), true);
}

// A pooled base model of one substitution rate.
inline void setBaseRate(UMI_MODEL::UMIErrorModel& model, double rate)
{
    const double p[1] = {rate};
    model.setModelParams(p, 1);
}

// A pooled indel model: insertion and deletion rates with their extension.
inline void setIndelRate(UMI_MODEL::UMIErrorModel& model, double rate)
{
    const double p[4] = {rate, 0.25, rate, 0.25};
    model.setModelParams(p, 4);
}

} // namespace umimodeltest
