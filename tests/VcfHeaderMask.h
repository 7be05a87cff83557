#pragma once

// A VCF's header as bcftools reads it, with what changes between runs
// masked (dates, the command line, the run's folder), for golden files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "TestUtil.h"

namespace testutil {

inline std::string maskedVcfHeader(const std::string& vcf, const std::string& dir)
{
    int st = 0;
    const std::string text = run("bcftools view -h " + shq(vcf), &st);
    EXPECT_EQ(st, 0) << vcf;
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("##bcftools_", 0) == 0) continue;
        line = std::regex_replace(line, std::regex("Date=\"[^\"]*\""), "Date=\"DATE\"");
        line = std::regex_replace(line, std::regex("CommandLine=\"[^\"]*\""), "CommandLine=\"CMDLINE\"");
        for (size_t at; (at = line.find(dir)) != std::string::npos;) line.replace(at, dir.size(), "DIR");
        out += line + "\n";
    }
    return out;
}

// Compares text with a golden file under the source tree; PEL_UPDATE_GOLDEN
// rewrites the file first, after a reviewed change of the expected output.
inline void expectGolden(const std::string& text, const std::string& relPath)
{
    const std::string path = std::string(PEL_SOURCE_DIR) + "/" + relPath;
    if (std::getenv("PEL_UPDATE_GOLDEN")) writeFile(path, text);
    EXPECT_EQ(text, readFile(path)) << relPath;
}

} // namespace testutil
