#pragma once

// A test suite whose tests share one scratch folder, with the fixtures made
// once for the whole suite.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestUtil.h"

// Suite::SetUpTestSuite calls makeDir; the folder goes at the end of the
// suite. Without it (a tool or the fixture missing) every test is skipped.
template <class Suite>
class SharedDirTest : public testing::Test {
protected:
    // A fresh folder, kept when make (which fills it) succeeds.
    static void makeDir(const std::string& prefix, const std::function<bool()>& make)
    {
        dir_ = new testutil::TempDir(prefix);
        if (!make()) TearDownTestSuite();
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) GTEST_SKIP() << "a tool the fixture needs or the fixture is missing";
    }

    static inline testutil::TempDir* dir_ = nullptr;
};
