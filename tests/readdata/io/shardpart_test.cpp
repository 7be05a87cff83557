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

std::string streamAll(const ShardPart& part)
{
    FILE* f = part.openStream();
    if (!f) return "<no stream>";
    std::string got;
    for (int c; (c = std::fgetc(f)) != EOF;) got.push_back(char(c));
    std::fclose(f);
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
        EXPECT_EQ(part->memoryBytes(), c.inMemory ? int64_t(c.bytes) : 0);
        EXPECT_EQ(readAll(*part), text);
        EXPECT_EQ(streamAll(*part), text);
        if (!c.inMemory) {
            EXPECT_EQ(readFile(part->name()), text);
        }
        const std::string file = part->name();
        part->remove();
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
    EXPECT_EQ(ShardPart::heldBytes(), 6000);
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

// A file that cannot be made fails the write that needed it, with the
// maker's reason, instead of losing the bytes without a word.
TEST_F(ShardPartTest, FailedSpillFailsTheWrite)
{
    ShardPart::setMemoryBudget(100);
    auto part = std::make_shared<ShardPart>("nowhere", []() -> std::string {
        throw std::runtime_error("Failed to create a temporary file for nowhere: No space left on device\n");
    });
    IOHandlePtr out(ShardPart::openWrite(part));
    EXPECT_EQ(out->write("0123456789", 10), 10);
    EXPECT_EQ(out->write(std::string(200, 'x').data(), 200), -1);
    EXPECT_STREQ(out->errorText(), "Failed to create a temporary file for nowhere: No space left on device");
    EXPECT_NE(out->error(), 0);
}

} // namespace
