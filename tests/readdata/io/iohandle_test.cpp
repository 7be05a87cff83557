/*
 * Writes known bytes to temporary files, pipes or memory, reads them back through different stream
 * handles and compares the two. A table of maker functions feeds one parameterized test, which
 * holds its readers to the same bytes and lines; the tests after it deal with what is special to
 * one handle, with choosing a handle by path or by content, and with copying between handles.
 * Failures show as negative or null results, often with a code in error() or errno, except that
 * object stores without credentials throw. Writers are closed before their output is read, since
 * written bytes may still sit in a buffer until then.
 */
#include "readdata/io/IOHandle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BufferIOHandle.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/MemoryIOHandle.h"

namespace fs = std::filesystem;

namespace {

using testutil::TempDir;
using testutil::writeFile;

// The default chunk of 7 fits neither of the tiny buffers of 5 and 11 set below, so reads keep
// straddling refills.
std::string readAll(IOHandle* h, size_t chunk = 7)
{
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
        int64_t n = h->read(buf.data(), chunk);
        EXPECT_GE(n, 0) << h->errorText();
        // Stops on an error as well as at the end, so a failing handle is reported once instead of
        // looping for ever.
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// 26670 bytes in lines of 7 to 9 characters. The factor scatters the numbers, 0, 919, 838 and so
// on, so neighbouring lines differ and a lost or doubled block shows.
std::string testText()
{
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
    return s;
}

// ------------------------------------------------------------ conformance

// Every reader of the family must deliver the same bytes and lines, also
// with buffers far smaller than the data.
struct ReaderCase {
    const char* name;
    // Stores `data` in the form the reader needs and returns a new handle at its start, which the
    // caller owns. `keep` belongs to the caller and gives memory to handles that do not hold their
    // own, so it must outlive the handle.
    std::function<IOHandle*(const std::string& dir, const std::string& data, std::string& keep)> make;
};

// Takes over the writer: it is closed, checked and deleted here, and must not be used afterwards.
// The result of close counts, because buffered bytes may fail as late as that.
IOHandle* writeThrough(IOHandle* w, const std::string& data)
{
    EXPECT_EQ(w->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(w->close(), 0);
    delete w;
    return nullptr;
}

const ReaderCase kReaders[] = {
    {"posix",
     [](const std::string& dir, const std::string& data, std::string&) {
         writeFile(dir + "/plain", data);
         IOHandle* h = openIOHandle((dir + "/plain").c_str(), "r");
         // Smaller than the chunk of readAll, so a single read has to take bytes from more than
         // one filling.
         h->setBufferSize(5);
         return h;
     }},
    {"posix_dup",
     [](const std::string& dir, const std::string& data, std::string&) -> IOHandle* {
         writeFile(dir + "/plain", data);
         // Static, so that the original outlives this function: the duplicate reads through the
         // original's descriptor and does not own it.
         static std::unique_ptr<IOHandle> origin;
         origin.reset(openIOHandle((dir + "/plain").c_str(), "r"));
         char skip[3];
         // Moves the original three bytes on. A duplicate that began at its position would lack
         // the first "lin".
         EXPECT_EQ(origin->read(skip, 3), 3);
         return origin->dup();
     }},
    {"mmap",
     [](const std::string& dir, const std::string& data, std::string&) {
         writeFile(dir + "/plain", data);
         return openIOHandle(("mmap://" + dir + "/plain").c_str(), "r");
     }},
    {"memory",
     [](const std::string&, const std::string& data, std::string& keep) -> IOHandle* {
         // The handle works on the memory of `keep`, not on `data`, so it stays valid for as long
         // as the test keeps that string.
         keep = data;
         return new MemoryIOHandle(keep.data(), keep.size());
     }},
    {"bgzf",
     [](const std::string& dir, const std::string& data, std::string&) -> IOHandle* {
         auto* w = new BGZFHandle(openIOHandle((dir + "/x.gz").c_str(), "w"), 6);
         writeThrough(w, data);
         IOHandle* h = openIOHandleGz((dir + "/x.gz").c_str(), "r");
         // Makes sure that the name led to the block reader; otherwise this case would test a
         // different class unnoticed.
         EXPECT_NE(dynamic_cast<BGZFHandle*>(h), nullptr);
         return h;
     }},
    {"gzip",
     [](const std::string& dir, const std::string& data, std::string&) -> IOHandle* {
         writeThrough(new GzipHandle(openIOHandle((dir + "/y.gz").c_str(), "w"), 6), data);
         // Built directly, because opening by a ".gz" name would give a BGZFHandle instead.
         IOHandle* h = new GzipHandle(openIOHandle((dir + "/y.gz").c_str(), "r"), -1);
         h->setBufferSize(11);
         return h;
     }},
};

class ReaderConformance : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderConformance, ReadsBytesAndLinesAlike)
{
    TempDir dir;
    std::string data = testText();
    std::string keep;
    std::unique_ptr<IOHandle> h(GetParam().make(dir.file(""), data, keep));
    ASSERT_TRUE(h);
    ASSERT_EQ(h->error(), 0);
    EXPECT_EQ(readAll(h.get()), data);
    // A read of no bytes gives 0 even at the end. `&keep[0]` is a valid address even when the
    // string is empty, as it then points to the terminator.
    EXPECT_EQ(h->read(&keep[0], 0), 0);
    // Closed before the file is written again: no file open for reading may
    // be truncated by a writer.
    h.reset();

    std::unique_ptr<IOHandle> again(GetParam().make(dir.file(""), data, keep));
    // Starts without a buffer: getline allocates and enlarges it and keeps `cap` up to date. It
    // comes from malloc, hence the free below.
    char* buf = nullptr;
    size_t cap = 0;
    std::string lines;
    int n;
    while ((n = IOHandle::getline(again.get(), &buf, &cap, '\n')) > 0) {
        // The text ends with a line feed, so even the last line must carry its delimiter. The
        // length check after it shows that a terminator follows directly and that no NUL got in
        // between.
        ASSERT_EQ(buf[n - 1], '\n');
        ASSERT_EQ(std::strlen(buf), static_cast<size_t>(n));
        lines += buf;
    }
    std::free(buf);
    EXPECT_EQ(lines, data);
}

// The names become part of the test names, so they may hold letters, digits and underscores alone.
INSTANTIATE_TEST_SUITE_P(AllReaders, ReaderConformance, ::testing::ValuesIn(kReaders),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ POSIX handle

TEST(POSIXIOHandle, ReadsPastBufferAndSeeks)
{
    TempDir dir;
    std::string data(40000, '\0');
    // Takes on all 256 byte values, NUL included, so the reader cannot pass by treating the data
    // as text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    writeFile(dir.file("f"), data);
    std::unique_ptr<IOHandle> h(openIOHandle(dir.file("f").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 40000);
    std::string buf(50000, '\0');
    // One call delivers the whole file, more than a single filling of the buffer, and stops at its
    // end although 50000 bytes were asked for.
    EXPECT_EQ(h->read(buf.data(), 50000), 40000);
    EXPECT_EQ(buf.substr(0, 40000), data);
    EXPECT_EQ(h->read(buf.data(), 10), 0);

    // The end is a valid position from which nothing is read. One byte further is refused, and the
    // handle goes on working after that.
    EXPECT_EQ(h->seek(40000, SEEK_SET), 40000);
    EXPECT_EQ(h->read(buf.data(), 10), 0);
    EXPECT_EQ(h->seek(40001, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);

    // A short step back inside the buffer re-reads the same bytes.
    EXPECT_EQ(h->seek(1000, SEEK_SET), 1000);
    EXPECT_EQ(h->read(buf.data(), 10), 10);
    // The read above ended at 1010, so four bytes back is 1006.
    EXPECT_EQ(h->seek(-4, SEEK_CUR), 1006);
    EXPECT_EQ(h->read(buf.data(), 4), 4);
    EXPECT_EQ(std::string(buf.data(), 4), data.substr(1006, 4));
    EXPECT_EQ(h->seek(-10, SEEK_END), 39990);
    EXPECT_EQ(h->read(buf.data(), 100), 10);
    EXPECT_EQ(std::string(buf.data(), 10), data.substr(39990));
}

TEST(POSIXIOHandle, BufferResizeKeepsUnreadBytes)
{
    TempDir dir;
    std::string data = testText();
    writeFile(dir.file("f"), data);
    // One size is smaller than what may still be buffered, the other larger than the whole file.
    for (size_t size : {size_t(3), size_t(100000)}) {
        std::unique_ptr<IOHandle> h(openIOHandle(dir.file("f").c_str(), "r"));
        char head[10];
        ASSERT_EQ(h->read(head, 10), 10);
        ASSERT_EQ(h->setBufferSize(size), 0);
        // Changing the buffer must not move the logical position, and bytes fetched beyond the
        // first ten must not be lost or read twice.
        EXPECT_EQ(h->seek(0, SEEK_CUR), 10);
        EXPECT_EQ(std::string(head, 10) + readAll(h.get()), data);
    }
}

TEST(POSIXIOHandle, ReadUntilStopsAfterDelimiter)
{
    TempDir dir;
    writeFile(dir.file("f"), "ab\ncd");
    std::unique_ptr<IOHandle> h(openIOHandle(dir.file("f").c_str(), "r"));
    char buf[10];
    // The delimiter is part of the result and is counted, but no terminator is added. The last
    // piece has no delimiter and comes back with its 2 bytes, and after that 0 tells the end.
    EXPECT_EQ(h->read_until(buf, 10, '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    EXPECT_EQ(h->read_until(buf, 10, '\n'), 2);
    EXPECT_EQ(h->read_until(buf, 10, '\n'), 0);
}

TEST(POSIXIOHandle, WriteHandleRefusesSeekDupAndRead)
{
    TempDir dir;
    std::unique_ptr<IOHandle> h(openIOHandle(dir.file("w").c_str(), "w"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->printf("%s", "hello"), 5);
    // Asking for the position is allowed on a writer and counts the bytes written so far. A seek
    // that would move it is refused.
    EXPECT_EQ(h->seek(0, SEEK_CUR), 5);
    EXPECT_EQ(h->seek(0, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EBADF);
    EXPECT_EQ(h->dup(), nullptr);
    char c;
    EXPECT_EQ(h->read(&c, 1), -1);
    EXPECT_EQ(h->close(), -1); // the error field is sticky
}

TEST(POSIXIOHandle, PrintfLongerThanStackBuffer)
{
    TempDir dir;
    std::string big(5000, 'x');
    {
        std::unique_ptr<IOHandle> h(openIOHandle(dir.file("p").c_str(), "w"));
        // 5000 characters plus two brackets and two digits make 5004, so nothing was cut off where
        // the text outgrew a fixed buffer.
        EXPECT_EQ(h->printf("<%s>%d", big.c_str(), 42), 5004);
        ASSERT_EQ(h->close(), 0);
    }
    std::unique_ptr<IOHandle> r(openIOHandle(dir.file("p").c_str(), "r"));
    EXPECT_EQ(readAll(r.get(), 4096), "<" + big + ">42");
    EXPECT_GT(r->mtime(), 0);
}

TEST(POSIXIOHandle, PipeReadsButCannotSeek)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    POSIXIOHandle h(fds[0], false);
    EXPECT_EQ(h.size(), -1);
    // The refused seek must not consume anything: all three bytes are still read below.
    EXPECT_EQ(h.seek(1, SEEK_SET), -1);
    EXPECT_EQ(h.error(), EBADF);
    EXPECT_EQ(readAll(&h), "abc");
}

TEST(POSIXIOHandle, DupReadsIndependently)
{
    TempDir dir;
    writeFile(dir.file("f"), "0123456789");
    std::unique_ptr<IOHandle> h(openIOHandle(dir.file("f").c_str(), "r"));
    char buf[4];
    ASSERT_EQ(h->read(buf, 4), 4);
    std::unique_ptr<IOHandle> d(h->dup());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isShared());
    // The two handles share a descriptor but each keeps its own position, so the original goes on
    // at byte 4 whatever the duplicate reads.
    EXPECT_EQ(d->seek(6, SEEK_SET), 6);
    EXPECT_EQ(readAll(d.get()), "6789");
    EXPECT_EQ(readAll(h.get()), "456789");
    d.reset();
    EXPECT_EQ(h->seek(0, SEEK_SET), 0); // the dup did not close the descriptor
    EXPECT_EQ(readAll(h.get()), "0123456789");
}

// ------------------------------------------------------------ factory

TEST(OpenIOHandle, FactoryCases)
{
    TempDir dir;
    errno = 0;
    EXPECT_EQ(openIOHandle(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fileSize(dir.file("missing").c_str()), -1);

    writeFile(dir.file("f"), "12345");
    EXPECT_EQ(fileSize(dir.file("f").c_str()), 5);

    {
        // Object stores without keys anywhere: the one error that leaves the
        // factory as an exception, with the stores' own texts.
        std::map<std::string, std::optional<std::string>> saved;
        for (const char* v : {"HOME", "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                              "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "ALI_PROFILE",
                              "PELORATH_AWS_METADATA_ADDRESS", "PELORATH_ALIYUN_METADATA_ADDRESS"}) {
            const char* old = std::getenv(v);
            saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
            unsetenv(v);
        }
        // An empty directory as home, so no credential files of the user are found.
        setenv("HOME", dir.path().c_str(), 1);
        // Keeps the search for keys on this machine: a metadata service of a real cloud could
        // otherwise supply some, or hold the test up.
        setenv("PELORATH_AWS_METADATA_ADDRESS", "127.0.0.1:9", 1); // closed
        setenv("PELORATH_ALIYUN_METADATA_ADDRESS", "127.0.0.1:9", 1);
        for (const auto& [remote, message] : {std::pair<const char*, const char*>{"s3://b/k", "No aws credential configured"},
                                              {"oss://b/k", "No aliyun credential configured"}}) {
            try {
                // Deletes the handle in case the open succeeds against expectation, and the next
                // line then fails the test.
                delete openIOHandle(remote, "r");
                ADD_FAILURE() << remote << " opened without keys";
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), message);
            }
        }
        for (const auto& [name, value] : saved) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

    // Only an exact lower-case "gz" extension of the last component selects BGZF.
    fs::create_directories(dir.file("d.gz"));
    // Here the directory has the extension and the file has none, so looking at the whole path
    // instead of its last component would go wrong.
    writeFile(dir.file("d.gz/plain"), "x");
    writeFile(dir.file("a.GZ"), "x");
    {
        // Closed without a write, so the file holds valid BGZF with no data in it.
        auto* w = new BGZFHandle(openIOHandle(dir.file("a.vcf.gz").c_str(), "w"), -1);
        ASSERT_EQ(w->close(), 0);
        delete w;
    }
    struct {
        std::string path;
        bool bgzf;
    } cases[] = {{dir.file("d.gz/plain"), false}, {dir.file("a.GZ"), false}, {dir.file("a.vcf.gz"), true}};
    for (const auto& c : cases) {
        std::unique_ptr<IOHandle> h(openIOHandleGz(c.path.c_str(), "r"));
        ASSERT_TRUE(h) << c.path;
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.bgzf) << c.path;
    }
}

// Compression is told by the data: BGZF and plain gzip under any name, text
// under a ".gz" name, files too short to say; the opener by content
// inflates BGZF whatever the name and leaves text as it is.
TEST(OpenIOHandle, CompressionIsToldByContent)
{
    TempDir dir;
    auto bgzf = [&](const std::string& name) {
        auto* w = new BGZFHandle(openIOHandle(dir.file(name).c_str(), "w"), -1);
        EXPECT_EQ(w->write("line\n", 5), 5);
        EXPECT_EQ(w->close(), 0);
        delete w;
    };
    bgzf("a.vcf.bgz");
    bgzf("b.GZ");
    bgzf("c.txt");
    {
        auto* w = new GzipHandle(openIOHandle(dir.file("d.vcf.gz").c_str(), "w"), 6);
        EXPECT_EQ(w->write("line\n", 5), 5);
        EXPECT_EQ(w->close(), 0);
        delete w;
    }
    writeFile(dir.file("e.vcf.gz"), "line\n");
    // A single byte, the first of gzip's two magic bytes: too short to tell, so it counts as plain
    // data.
    writeFile(dir.file("f"), "\x1f");
    writeFile(dir.file("g"), "");
    struct Case {
        const char* name;
        Compression kind;
    } cases[] = {{"a.vcf.bgz", Compression::kBgzf}, {"b.GZ", Compression::kBgzf}, {"c.txt", Compression::kBgzf},
                 {"d.vcf.gz", Compression::kGzip},  {"e.vcf.gz", Compression::kNone}, {"f", Compression::kNone},
                 {"g", Compression::kNone},          {"missing", Compression::kNone}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileCompression(dir.file(c.name).c_str()), c.kind);
        std::unique_ptr<IOHandle> h(openIOHandleByContent(dir.file(c.name).c_str()));
        if (std::string(c.name) == "missing") {
            // For a missing file the kind is reported as none without an error. The opener is what
            // fails, with a null result and errno.
            EXPECT_FALSE(h);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_TRUE(h);
        // Plain gzip is also opened through BGZFHandle, so each compressed kind passes this test
        // and text does not.
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.kind != Compression::kNone);
        if (c.kind == Compression::kBgzf || std::string(c.name) == "e.vcf.gz") {
            EXPECT_EQ(readAll(h.get()), "line\n");
        }
    }
    // The first bytes alone: gzip's magic, and BGZF's extra field.
    const unsigned char eof[] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 'B', 'C', 0x02, 0, 0x1b, 0};
    EXPECT_EQ(compressionOf(eof, sizeof eof), Compression::kBgzf);
    // One byte short of the 18 that settle BGZF, so the answer falls back to plain gzip. With a
    // single byte even the gzip magic is incomplete.
    EXPECT_EQ(compressionOf(eof, 17), Compression::kGzip);
    EXPECT_EQ(compressionOf(eof, 1), Compression::kNone);
    EXPECT_EQ(compressionOf("##fileformat", 12), Compression::kNone);
}

// A pipe cannot go back to its start once its first bytes told its kind:
// the reader must still get every byte, by blocks and by lines, plain or
// bgzipped, and more than one buffer's worth.
TEST(OpenIOHandle, PipesAreReadWholeAfterTheirKindIsTold)
{
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) text += "chrA\t" + std::to_string(i + 1) + "\t.\tA\tC\n";
    {
        auto* w = new BGZFHandle(openIOHandle(dir.file("t.bgz").c_str(), "w"), -1);
        EXPECT_EQ(w->write(text.data(), text.size()), int64_t(text.size()));
        EXPECT_EQ(w->close(), 0);
        delete w;
    }
    writeFile(dir.file("t.txt"), text);
    for (const char* source : {"t.txt", "t.bgz"}) {
        for (const bool byLines : {false, true}) {
            SCOPED_TRACE(std::string(source) + (byLines ? " by lines" : " by blocks"));
            const std::string fifo = dir.file("fifo");
            // The name is used again in each of the four runs, and mkfifo fails when the path
            // exists.
            std::filesystem::remove(fifo);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            const std::string bytes = testutil::readFile(dir.file(source));
            // Needs a thread of its own: opening a FIFO for writing blocks until someone opens it
            // for reading, which the main thread does below.
            std::thread feed([&] {
                const int fd = ::open(fifo.c_str(), O_WRONLY);
                for (size_t at = 0; fd >= 0 && at < bytes.size();) {
                    // A write may take fewer bytes than offered, so the position moves on by the
                    // result. An error ends the loop instead of repeating it for ever.
                    const ssize_t n = ::write(fd, bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
                    if (n <= 0) break;
                    at += size_t(n);
                }
                // Closing the write end is what gives the reader its end of file.
                if (fd >= 0) ::close(fd);
            });
            std::unique_ptr<IOHandle> h(openIOHandleByContent(fifo.c_str()));
            ASSERT_TRUE(h);
            EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, std::string(source) == "t.bgz");
            std::string got;
            if (byLines) {
                // Longer than any line of the text, which stays below 20 characters, so each call
                // returns one whole line.
                char line[64];
                for (int64_t n; (n = h->read_until(line, sizeof line, '\n')) > 0;) got.append(line, size_t(n));
            } else {
                got = readAll(h.get(), 5000);
            }
            EXPECT_EQ(h->error(), 0) << h->errorText();
            EXPECT_EQ(got.size(), text.size());
            EXPECT_TRUE(got == text);
            // Closed first, so a feeder still waiting for room in the pipe is not left hanging.
            // The join must then come before the path and bytes it uses by reference go out of
            // scope.
            h.reset();
            feed.join();
        }
    }
}

TEST(OpenIOHandle, MmapPaths)
{
    TempDir dir;
    writeFile(dir.file("f"), "mapped bytes");
    std::unique_ptr<IOHandle> h(openIOHandle(("mmap://" + dir.file("f")).c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_NE(dynamic_cast<MemmapIOHandle*>(h.get()), nullptr);
    EXPECT_EQ(h->size(), 12);
    EXPECT_EQ(readAll(h.get()), "mapped bytes");

    writeFile(dir.file("empty"), "");
    // An empty file has nothing to map and is refused, unlike an ordinary open, where it simply
    // reads as empty.
    EXPECT_EQ(openIOHandle(("mmap://" + dir.file("empty")).c_str(), "r"), nullptr);
    EXPECT_EQ(openIOHandle(("mmap://" + dir.file("new")).c_str(), "w"), nullptr);
    // Refused before the file is opened: neither created nor truncated.
    EXPECT_FALSE(fs::exists(dir.file("new")));
    EXPECT_EQ(openIOHandle(("mmap://" + dir.file("f")).c_str(), "w"), nullptr);
    EXPECT_EQ(testutil::readFile(dir.file("f")), "mapped bytes");
}

// A descriptor is taken where it stands: what a shell wrote before (">>",
// "{ echo; driver; } > f") stays, and reads start at the current offset.
TEST(POSIXIOHandle, DescriptorStartsAtItsCurrentOffset)
{
    TempDir dir;
    const std::string f = dir.file("f");
    writeFile(f, "header\n");
    // With O_APPEND the offset is 0 after the open although writes go to the end. The handle must
    // still report 7, the length of the header already there.
    int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    {
        POSIXIOHandle w(fd, true);
        EXPECT_EQ(w.seek(0, SEEK_CUR), 7);
        ASSERT_EQ(w.write("body", 4), 4);
        ASSERT_EQ(w.close(), 0);
    }
    EXPECT_EQ(testutil::readFile(f), "header\nbody");

    fd = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    POSIXIOHandle r(fd, false);
    // The size is that of the whole file, 7 and 4 bytes, not what is left after the offset of 3. A
    // seek may also go back to before the starting offset.
    EXPECT_EQ(r.size(), 11);
    EXPECT_EQ(r.seek(0, SEEK_CUR), 3);
    EXPECT_EQ(readAll(&r), "der\nbody");
    EXPECT_EQ(r.seek(0, SEEK_SET), 0);
    EXPECT_EQ(readAll(&r), "header\nbody");
}

// ------------------------------------------------------------ copy

TEST(IOHandleCopy, CopiesRangeAndReportsShortSource)
{
    std::string data = testText();
    MemoryIOHandle src(data.data(), data.size());
    MallocIOHandle dst;
    // The bounds are a start and an exclusive end, so 100 to 3100 copies 3000 bytes. Equal bounds
    // copy nothing and succeed, leaving the destination as it is.
    EXPECT_EQ(dst.copy(&src, 100, 3100, nullptr), 0);
    EXPECT_EQ(std::string(dst.storage().begin(), dst.storage().end()), data.substr(100, 3000));
    EXPECT_EQ(dst.copy(&src, 50, 50, nullptr), 0);
    EXPECT_EQ(dst.size(), 3000);

    // A source that ends before `to` must not pass as a complete copy.
    MallocIOHandle short_dst;
    EXPECT_EQ(short_dst.copy(&src, static_cast<int64_t>(data.size()) - 10,
                             static_cast<int64_t>(data.size()) + 10, nullptr),
              -2);

    // A destination of 4 bytes that cannot grow. The failure to write has its own result, -3, to
    // tell it from the -2 of a source that ended early.
    MemoryIOHandle fixed(data.data(), 4, true);
    EXPECT_EQ(fixed.copy(&src, 0, 100, nullptr), -3);
}

// ------------------------------------------------------------ memory handles

TEST(MemoryIOHandle, ReadSeekAndFixedSize)
{
    char data[] = "0123456789";
    MemoryIOHandle h(data, 10);
    char buf[4];
    EXPECT_EQ(h.read(buf, 4), 4);
    EXPECT_EQ(h.read(buf, 4), 4);
    // The third read finds 2 of the 10 bytes left and returns those; the end is reported by the
    // read after it.
    EXPECT_EQ(h.read(buf, 4), 2);
    EXPECT_EQ(h.read(buf, 4), 0);
    EXPECT_EQ(h.seek(0, SEEK_END), 10);
    EXPECT_EQ(h.seek(11, SEEK_SET), -1);
    EXPECT_EQ(h.error(), EINVAL);
    EXPECT_EQ(h.write("x", 1), -1);
    EXPECT_EQ(h.error(), EBADF);

    MemoryIOHandle w(data, 10, true);
    EXPECT_EQ(w.seek(8, SEEK_SET), 8);
    // Three bytes at position 8 would need 11 and the block has 10. The write is refused as a
    // whole: the two bytes that would have fitted are not stored either.
    EXPECT_EQ(w.write("abc", 3), -1);
    EXPECT_EQ(w.error(), ENOMEM);
    EXPECT_EQ(std::string(data, 10), "0123456789");
}

// A source that fails after its first `good` bytes, as a disk or a network
// read may.
class FailingMemoryHandle : public MemoryIOHandle {
public:
    // Passes on a pointer into the string, so the string must outlive the handle.
    FailingMemoryHandle(const std::string& data, size_t good) : MemoryIOHandle(data.data(), data.size()), good_(good) {}
    int64_t read_until(void* buf, size_t n, int delim) override
    {
        if (position_ >= good_) {
            error_ = EIO;
            return -1;
        }
        // Limits the request to the good part, so no byte beyond it is delivered. The check above
        // guarantees that the difference is at least 1.
        return MemoryIOHandle::read_until(buf, std::min(n, good_ - position_), delim);
    }

private:
    size_t good_;
};

TEST(IOHandleGetline, StopsAtItsDelimiterAndReportsAFailedRead)
{
    char* buf = nullptr;
    size_t cap = 0;
    std::string text = "a\tbc\tdef\n";
    MemoryIOHandle tabs(text.data(), text.size());
    std::vector<std::string> pieces;
    // The length is passed along, so each piece keeps its delimiter. The last one ends with the
    // data instead of a tab and is still returned.
    for (int n; (n = IOHandle::getline(&tabs, &buf, &cap, '\t')) > 0;) pieces.emplace_back(buf, n);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a\t", "bc\t", "def\n"}));

    // The line is cut by the failure: that is an error, never a short line
    // followed by an end of file.
    std::string lines = "first line\n" + std::string(10000, 'x') + "\n";
    // The first line takes 11 bytes. The second starts there and is longer than the good part, so
    // 4989 of its characters arrive before the error.
    FailingMemoryHandle failing(lines, 5000);
    EXPECT_EQ(IOHandle::getline(&failing, &buf, &cap, '\n'), 11);
    EXPECT_EQ(IOHandle::getline(&failing, &buf, &cap, '\n'), -1);
    EXPECT_EQ(failing.error(), EIO);
    std::free(buf);
}

TEST(MallocIOHandle, GrowsWithZeroFill)
{
    MallocIOHandle h;
    // Going past the end is allowed here and does not change the size by itself. The write then
    // fills the gap with zeros: 100 of them and the "z" make 101 bytes.
    EXPECT_EQ(h.seek(100, SEEK_SET), 100);
    EXPECT_EQ(h.write("z", 1), 1);
    ASSERT_EQ(h.size(), 101);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(h.storage()[static_cast<size_t>(i)], 0);
    EXPECT_EQ(h.storage()[100], 'z');
    EXPECT_EQ(h.seek(-1, SEEK_SET), -1);

    std::unique_ptr<IOHandle> d(h.dup());
    // The duplicate of a writable handle is for reading, and it sees the bytes written before it
    // was made.
    EXPECT_FALSE(d->isWrite());
    EXPECT_EQ(d->seek(100, SEEK_SET), 100);
    EXPECT_EQ(readAll(d.get()), "z");
}

} // namespace
