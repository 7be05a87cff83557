#pragma once

// Reference and read bases of the contamination tests' hand-made runs, and
// the folder such a run lives in.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "TestUtil.h"

namespace contamtest {

// n bases from a fixed linear congruential sequence.
inline std::string randomBases(size_t n, uint32_t seed)
{
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = kBases[(seed >> 16) & 3];
    }
    return s;
}

// The base k steps after b in ACGT order.
inline char otherBase(char b, int k = 1)
{
    static const char kBases[] = "ACGT";
    int i = 0;
    while (kBases[i] != b) ++i;
    return kBases[(i + k) % 4];
}

// A suite's folder (dir_, made by the suite's SetUpTestSuite, removed after
// it) and one work folder per test. Each suite that derives from it has its
// own statics.
template <class Suite>
class RunFolder : public testing::Test {
protected:
    static void writeVcf(const std::string& name, const std::string& text)
    {
        testutil::writeFile(dir_ + "/" + name, text);
        testutil::sh("bgzip -f " + testutil::shq(dir_ + "/" + name) + " && tabix -f -p vcf " +
                     testutil::shq(dir_ + "/" + name + ".gz"));
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        if (dir_.empty()) GTEST_SKIP() << "no samtools, bgzip or tabix";
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(work_);
    }
    std::string file(const std::string& name) const { return testutil::readFile(work_ + "/" + name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(work_ + "/" + name); }
    size_t entries() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(work_)) ++n;
        return n;
    }

    static inline std::string dir_, c1_;
    std::string work_;
};

} // namespace contamtest
