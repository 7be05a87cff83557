/*
 * Exercises the IOHandle calls, the in-memory reader and the private reader against real files, a
 * gzip file and a pipe. Bytes written through one handle are read back through others, so the
 * expected offsets and return values follow from the bytes written at the start of each test. The
 * checks within a test share one stream position and depend on their order, because a seek or read
 * sets up the next line. Failing calls are checked by return value, in places with errno as well.
 */
#include "readdata/io/StdioWrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::TempDir;

TEST(StdioWrapper, ByteAndLineFunctions)
{
    TempDir dir;
    std::string path = dir.file("f");
    IOHandle* w = ioh_open(path.c_str(), "w");
    ASSERT_TRUE(w);
    // The argument comes back unchanged, but one byte is stored: 0x1ff keeps its low eight bits,
    // 0xFF, which the reader below gets as 255.
    EXPECT_EQ(ioh_putc(0x1ff, w), 0x1ff);
    EXPECT_EQ(ioh_write("line one\nline two\n", 1, 18, w), 18);
    EXPECT_EQ(ioh_tell(w), 19);
    EXPECT_EQ(ioh_flush(w), 0);
    EXPECT_EQ(ioh_close(w), 0);

    IOHandle* r = ioh_open(path.c_str(), "r");
    ASSERT_TRUE(r);
    EXPECT_EQ(ioh_getc(r), 255); // a 0xFF byte is not the end
    char line[6];
    EXPECT_STREQ(ioh_gets(line, sizeof line, r), "line ");
    EXPECT_STREQ(ioh_gets(line, sizeof line, r), "one\n");
    EXPECT_EQ(ioh_seek(r, 1, SEEK_SET), 0);
    EXPECT_EQ(ioh_seek(r, 100, SEEK_SET), -1);
    char buf[8];
    // Reading starts at offset 1, so the failed seek left the position alone. The result counts
    // bytes, 2 * 4 = 8, not items.
    EXPECT_EQ(ioh_read(buf, 2, 4, r), 8);
    EXPECT_EQ(std::string(buf, 8), "line one");
    IOHandle* d = ioh_dup(r, "r");
    ASSERT_TRUE(d);
    EXPECT_EQ(ioh_getc(d), 255);
    EXPECT_EQ(ioh_close(d), 0);
    EXPECT_EQ(ioh_seek(r, 0, SEEK_END), 0);
    EXPECT_EQ(ioh_getc(r), -1);
    EXPECT_EQ(ioh_gets(line, sizeof line, r), nullptr);
    EXPECT_EQ(ioh_close(r), -1); // the failed seek's error stays


    ASSERT_EQ(std::system(("printf 'zipped\\n' | gzip -c > " + dir.file("g.gz")).c_str()), 0);
    IOHandle* g = ioh_gzopen(dir.file("g.gz").c_str(), "r");
    ASSERT_TRUE(g);
    EXPECT_STREQ(ioh_gets(line, sizeof line, g), "zippe");
    EXPECT_EQ(ioh_close(g), 0);
    EXPECT_EQ(ioh_gzopen(dir.file("missing").c_str(), "r"), nullptr);
}

TEST(StdioWrapper, MemoryReader)
{
    static const char text[] = "alpha\nbeta\n";
    errno = 0;
    EXPECT_EQ(openMemoryReader(text, 11, "rb"), nullptr);
    EXPECT_EQ(errno, EPERM);

    FILE* f = openMemoryReader(text, 11, "r");
    ASSERT_TRUE(f);
    char line[32];
    ASSERT_TRUE(fgets(line, sizeof line, f));
    EXPECT_STREQ(line, "alpha\n");
    // Five back from the end of 11 bytes is offset 6, the start of "beta".
    EXPECT_EQ(fseek(f, -5, SEEK_END), 0);
    ASSERT_TRUE(fgets(line, sizeof line, f));
    EXPECT_STREQ(line, "beta\n");
    EXPECT_EQ(fgets(line, sizeof line, f), nullptr);
    EXPECT_NE(fseek(f, 12, SEEK_SET), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(fread(line, 1, sizeof line, f), 11u);
    EXPECT_EQ(fclose(f), 0);
}

TEST(StdioWrapper, PrivateReaderAndDescriptors)
{
    TempDir dir;
    std::ofstream(dir.file("p")) << "0123456789";
    FILE* base = fopen(dir.file("p").c_str(), "r");
    ASSERT_TRUE(base);
    ASSERT_EQ(fgetc(base), '0');
    FILE* mine = openPrivateReader(base, 4);
    ASSERT_TRUE(mine);
    char buf[16];
    EXPECT_EQ(fread(buf, 1, sizeof buf, mine), 10u); // its own offset, from 0
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(fgetc(base), '1');
    fclose(mine);
    fclose(base);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* pipe_file = fdopen(fds[0], "r");
    errno = 0;
    EXPECT_EQ(openPrivateReader(pipe_file, 0), nullptr);
    EXPECT_EQ(errno, ESPIPE);
    fclose(pipe_file);

    IOHandle* out = ioh_dopen(fds[1], "w");
    EXPECT_TRUE(out->isWrite());
    EXPECT_EQ(ioh_close(out), 0);
    // The pipe's reading end is already closed, so a descriptor still open here would raise
    // SIGPIPE instead of just returning -1.
    EXPECT_EQ(::write(fds[1], "x", 1), -1); // closed with the handle
}

} // namespace
