// Outputs renamed into place only when complete, and the registry of what a
// run created.
#include "readdata/io/OutputFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestUtil.h"
#include "base/Error.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

namespace {

// Names in dir other than the given ones.
std::vector<std::string> others(const std::string& dir, std::initializer_list<std::string> known)
{
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename();
        if (std::find(known.begin(), known.end(), n) == known.end()) r.push_back(n);
    }
    return r;
}

} // namespace

TEST(AtomicOutput, RegularFileAppearsOnlyOnCommit)
{
    TempDir dir;
    const std::string out = dir.file("out.bam.gz");
    writeFile(out, "old");
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    for (bool commit : {false, true}) {
        AtomicOutput o(out);
        EXPECT_FALSE(o.inPlace());
        // Hidden, in the same folder, and ending like the final name.
        EXPECT_EQ(fs::path(o.path()).parent_path(), fs::path(out).parent_path());
        EXPECT_EQ(fs::path(o.path()).filename().string()[0], '.');
        EXPECT_TRUE(o.path().ends_with("_out.bam.gz")) << o.path();
        writeFile(o.path(), "new");
        EXPECT_EQ(readFile(out), "old");
        if (commit) o.commit();
    }
    // The uncommitted one vanished; the committed one replaced the old file
    // and kept its mode.
    EXPECT_EQ(readFile(out), "new");
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(others(dir.path(), {"out.bam.gz"}).empty());
}

TEST(AtomicOutput, StreamsDevicesAndPipesAreWrittenInPlace)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& p : {std::string("-"), std::string("/dev/null"), fifo}) {
        AtomicOutput o(p);
        EXPECT_TRUE(o.inPlace()) << p;
        EXPECT_EQ(o.path(), p);
        o.commit();
    }
    EXPECT_TRUE(others(dir.path(), {"fifo"}).empty());
    EXPECT_THROW(AtomicOutput(dir.file("missing/out.bam")), RuntimeError);
}

// Remote paths can only be read: an output there is refused before anything
// is written, with a message that says so.
TEST(AtomicOutput, RemotePathsAreRefused)
{
    for (const char* p : {"s3://b/k.bam", "oss://b/k.vcf.gz", "http://127.0.0.1:1/out.bam",
                          "https://user:***@example.invalid/out.cram"}) {
        try {
            AtomicOutput o(p);
            ADD_FAILURE() << p << " was accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("outputs must be local files"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
    }
}

TEST(CreatedFiles, RemovedOnFailureUnlessForgotten)
{
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b"), tree = dir.file("job");
    writeFile(a, "");
    writeFile(b, "");
    fs::create_directories(tree + "/sub");
    writeFile(tree + "/sub/part", "x");
    registerCreatedFile(a);
    registerCreatedFile(b);
    registerCreatedTree(tree);
    forgetCreated(b);
    AtomicOutput pending(dir.file("out"));
    const std::string hidden = pending.path();
    removeCreatedFiles();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(fs::exists(hidden));
    EXPECT_FALSE(fs::exists(dir.file("out")));
}
