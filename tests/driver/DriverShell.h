#pragma once

// Runs of the driver executable as a shell runs them, for the tests that
// check what a whole run leaves behind.

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace drivershell {

struct Shell {
    int status;
    std::string err;
};

// The driver with args (env: variable settings put before the command); its
// exit status and standard error.
inline Shell driver(const std::string& args, const std::string& env = "")
{
    Shell r{-1, {}};
    r.err = testutil::run(env + PEL_DRIVER_PATH + " " + args + " 2>&1 >/dev/null", &r.status);
    return r;
}

// A bgzipped VCF's records and the header lines that come from the
// reference and the calls, not the ones that name the run.
inline std::string calls(const std::string& vcf)
{
    std::string out;
    std::istringstream in(testutil::run("zcat " + testutil::shq(vcf)));
    for (std::string line; std::getline(in, line);)
        if (line.find("CommandLine") == std::string::npos && line.rfind("##reference=", 0) != 0) out += line + '\n';
    return out;
}

// The names in dir, sorted.
inline std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::directory_iterator(dir)) r.push_back(e.path().filename());
    std::sort(r.begin(), r.end());
    return r;
}

} // namespace drivershell
