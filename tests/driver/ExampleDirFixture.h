#pragma once

// A test with a folder of its own, made afresh for each case, and links in
// it to the bundled examples under names the test chooses.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"

class ExampleDirTest : public ::testing::Test {
protected:
    // prefix: the folder's name under /tmp, to tell leftovers apart.
    explicit ExampleDirTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override
    {
        dir_ = std::make_unique<testutil::TempDir>(prefix_);
        ASSERT_FALSE(dir_->path().empty());
    }

    std::string file(const std::string& name) const { return dir_->file(name); }

    // A link named prefix + the example's file name to the example (a path
    // under examples/) and to each of its index files.
    std::string linked(const std::string& prefix, const std::string& example,
                       const std::vector<std::string>& indexes) const
    {
        const std::string target = std::string(PEL_SOURCE_DIR) + "/examples/" + example;
        return testutil::linkWithIndexes(target, file(prefix + std::filesystem::path(example).filename().string()),
                                         indexes);
    }

    std::unique_ptr<testutil::TempDir> dir_;

private:
    std::string prefix_;
};
