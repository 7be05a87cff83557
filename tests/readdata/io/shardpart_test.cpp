#include "readdata/io/ShardPart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "readdata/io/OutputFile.h"

namespace {

using testutil::readFile;
using testutil::TempDir;

// Restores the environment's budget after each case.
class ShardPartTest : public ::testing::Test {
protected:
    void TearDown() override { ShardPart::setMemoryBudget(-1); }

    // A part whose file is made in dir, counting how often it is asked for.
    std::shared_ptr<ShardPart> newPart(const std::string& name)
    {
        return std::make_shared<ShardPart>(name, [this, name] {
            ++filesMade;
            return createTempFile(dir.path(), dir.file(name), 0);
        });
    }

    TempDir dir{"pel_shardpart"};
    int filesMade = 0;
};

// Writes text in pieces of at most `piece` bytes and closes the handle.
void writeAll(const std::shared_ptr<ShardPart>& part, const std::string& text, size_t piece)
{
    IOHandlePtr out(ShardPart::openWrite(part));
    for (size_t at = 0; at < text.size(); at += piece)
        ASSERT_EQ(out->write(text.data() + at, std::min(piece, text.size() - at)),
                  int64_t(std::min(piece, text.size() - at)));
    EXPECT_EQ(out->seek(0, SEEK_CUR), int64_t(text.size()));
    ASSERT_EQ(out->close(), 0);
}

std::string readAll(const ShardPart& part)
{
    IOHandlePtr in(part.openRead());
    if (!in) return "<no handle>";
    std::string got;
    char buf[4096];
    for (int64_t n; (n = in->read(buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
}

// The part as appendTo hands it over, which removes it.
std::string appended(ShardPart& part)
{
    std::string got;
    EXPECT_TRUE(part.appendTo([&](const char* data, size_t n) { got.append(data, n); }, "test"));
    return got;
}

// Parts below, at and past the limit of one part: the same bytes come back
// whether they stayed in memory or moved to a file, and a file is made only
// for a part that outgrew memory, once, holding every byte.
TEST_F(ShardPartTest, KeepsSmallPartsInMemoryAndSpillsLargeOnes)
{
    ShardPart::setMemoryBudget(64 << 10);
    const int64_t limit = ShardPart::partMemoryLimit();
    ASSERT_EQ(limit, 64 << 10);
    struct Case {
        const char* name;
        size_t bytes;
        size_t piece;
        bool inMemory;
    };
    const Case cases[] = {
        {"empty", 0, 1, true},
        {"small", 1000, 7, true},
        {"at_limit", size_t(limit), 4096, true},
        {"one_past", size_t(limit) + 1, 4096, false},
        {"large_one_write", 5 * size_t(limit), 5 * size_t(limit), false},
        {"large_small_writes", 3 * size_t(limit), 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filesMade = 0;
        std::string text(c.bytes, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i * 7 % 26);
        auto part = newPart(c.name);
        writeAll(part, text, c.piece);
        EXPECT_EQ(part->inMemory(), c.inMemory);
        EXPECT_EQ(filesMade, c.inMemory ? 0 : 1);
        // What a part in memory weighs is its buffer, at most one doubling
        // (and one 4 KiB step) above its bytes.
        if (c.inMemory) {
            EXPECT_GE(part->memoryBytes(), int64_t(c.bytes));
            EXPECT_LE(part->memoryBytes(), std::max<int64_t>(2 * int64_t(c.bytes), 4096));
        } else {
            EXPECT_EQ(part->memoryBytes(), 0);
        }
        EXPECT_EQ(ShardPart::heldBytes(), part->memoryBytes());
        EXPECT_EQ(readAll(*part), text);
        if (!c.inMemory) {
            EXPECT_EQ(readFile(part->name()), text);
        }
        const std::string file = part->name();
        EXPECT_EQ(appended(*part), text);
        EXPECT_EQ(part->memoryBytes(), 0);
        if (!c.inMemory) {
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
    EXPECT_EQ(ShardPart::heldBytes(), 0);
}

// The budget is shared: once parts held in memory fill it, the next part
// goes to a file although it is small; freeing one makes room again. A
// budget of 0 sends every part to a file.
TEST_F(ShardPartTest, PartsShareOneBudget)
{
    ShardPart::setMemoryBudget(10000);
    auto a = newPart("a"), b = newPart("b"), c = newPart("c");
    writeAll(a, std::string(6000, 'a'), 100);
    writeAll(b, std::string(6000, 'b'), 100);
    EXPECT_TRUE(a->inMemory());
    EXPECT_FALSE(b->inMemory());
    EXPECT_EQ(ShardPart::heldBytes(), a->memoryBytes());
    a->remove();
    EXPECT_EQ(ShardPart::heldBytes(), 0);
    writeAll(c, std::string(6000, 'c'), 100);
    EXPECT_TRUE(c->inMemory());
    EXPECT_EQ(readAll(*b), std::string(6000, 'b'));
    b.reset();
    c.reset(); // a part dropped unmerged gives its memory back too
    EXPECT_EQ(ShardPart::heldBytes(), 0);

    ShardPart::setMemoryBudget(0);
    auto d = newPart("d");
    writeAll(d, "x", 1);
    EXPECT_FALSE(d->inMemory());
    EXPECT_EQ(readFile(d->name()), "x");
    d->remove();
}

// The budget is charged for the memory a part holds, not for the bytes
// written: one step of 4 KiB for the first byte, doubled as the part grows,
// so that a part written a byte at a time takes a few charges, not one a
// write, and the budget covers what the buffers really hold.
TEST_F(ShardPartTest, BudgetPaysForTheBufferInSteps)
{
    ShardPart::setMemoryBudget(1 << 20);
    struct Case {
        size_t bytes;
        int64_t held;
    };
    const Case cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {9000, 16384}, {40000, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto part = newPart("steps");
        IOHandlePtr out(ShardPart::openWrite(part));
        for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(out->write("z", 1), 1);
        ASSERT_EQ(out->close(), 0);
        EXPECT_TRUE(part->inMemory());
        EXPECT_EQ(ShardPart::heldBytes(), c.held);
        EXPECT_EQ(part->memoryBytes(), c.held);
        EXPECT_EQ(readAll(*part), std::string(c.bytes, 'z'));
        part->remove();
        EXPECT_EQ(ShardPart::heldBytes(), 0);
    }
}

// A part whose file cannot be made, or whose file refuses bytes (a link to
// /dev/full, which fills at once), fails the write that needed it with the
// reason, and every later write, flush and close too, even one that would
// fit in memory again; the part cannot be read or merged, so a part with a
// hole never reaches an output.
TEST_F(ShardPartTest, FailedPartFailsEveryLaterWriteAndIsNeverMerged)
{
    std::filesystem::create_symlink("/dev/full", dir.file("full"));
    struct Case {
        const char* name;
        ShardPart::FileMaker maker;
        const char* reason;
    };
    const std::string full = dir.file("full");
    const Case cases[] = {
        {"no_file",
         []() -> std::string {
             throw std::runtime_error("Failed to create a temporary file for nowhere: No space left on device\n");
         },
         "Failed to create a temporary file for nowhere: No space left on device"},
        {"full_disk", [full] { return full; }, "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShardPart::setMemoryBudget(100);
        auto part = std::make_shared<ShardPart>("out.bam's part for shard 3", c.maker);
        IOHandlePtr out(ShardPart::openWrite(part));
        EXPECT_EQ(out->write("0123456789", 10), 10);
        // The spill's file takes the bytes through a buffer: the failure
        // shows at this write or, at the latest, at the flush.
        const bool writeFailed = out->write(std::string(200, 'x').data(), 200) == -1;
        EXPECT_TRUE(writeFailed || out->flush() == -1);
        EXPECT_NE(std::string(out->errorText()).find(c.reason), std::string::npos) << out->errorText();
        EXPECT_NE(out->error(), 0);
        EXPECT_TRUE(part->failed());
        // Small enough for memory again: still refused.
        ShardPart::setMemoryBudget(1 << 20);
        EXPECT_EQ(out->write("y", 1), -1);
        EXPECT_NE(std::string(out->errorText()).find(c.reason), std::string::npos) << out->errorText();
        EXPECT_EQ(out->flush(), -1);
        EXPECT_EQ(out->close(), -1);
        out.reset();
        EXPECT_THROW(std::unique_ptr<IOHandle>(part->openRead()), std::exception);
        bool merged = false;
        EXPECT_THROW((void)part->appendTo([&](const char*, size_t) { merged = true; }, "test"), std::exception);
        EXPECT_FALSE(merged);
        try {
            (void)part->consume([&](IOHandle&) { merged = true; });
            ADD_FAILURE() << "a failed part was read";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(part->name()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_FALSE(merged);
        part->remove();
        EXPECT_EQ(ShardPart::heldBytes(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// PELORATH_PART_MEMORY: bytes with an optional K, M or G; 0 sends every part
// to a file; a value that is not a byte count keeps the default (64 MiB)
// with a warning naming the variable and the value.
TEST(ShardPartSetting, ReadsSizesAndWarnsOnBadValues)
{
    const int64_t def = int64_t{64} << 20;
    struct Case {
        const char* text;
        int64_t want;
        bool warns;
    };
    const Case cases[] = {
        {nullptr, def, false},  {"", def, false},     {"0", 0, false},         {"3000", 3000, false},
        {"512k", 512 << 10, false}, {"16M", 16 << 20, false}, {"2G", int64_t{2} << 30, false}, {"8g", int64_t{8} << 30, false},
        {"abc", def, true},     {"12x", def, true},   {"64MB", def, true},     {"-1", def, true},
        {"1.5M", def, true},    {"99999999999999999999", def, true}, {"9999999999G", def, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        testing::internal::CaptureStderr();
        EXPECT_EQ(ShardPart::budgetFromSetting(c.text), c.want);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.warns) {
            EXPECT_NE(err.find(std::string("PELORATH_PART_MEMORY=") + c.text), std::string::npos) << err;
            EXPECT_NE(err.find("using 67108864"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

} // namespace
