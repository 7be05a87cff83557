#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct DriverRun {
    int status;
    std::string out;
};

DriverRun runDriver(const std::string& args)
{
    std::string cmd = std::string(PEL_DRIVER_PATH) + " " + args + " 2>/dev/null";
    DriverRun r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(DriverCli, NoArgumentsPrintsUsageAndSucceeds)
{
    DriverRun r = runDriver("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Usage: ") + PEL_DRIVER_PATH + " [options] --algo <algo_name> [algo_options]\n");
}

TEST(DriverCli, VersionPrintsVersionString)
{
    DriverRun r = runDriver("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pelorath-genomics-202112.06\n");
}

} // namespace
