// Outputs renamed into place only when complete, and the registry of what a
// run created.
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "base/Error.h"
#include "readdata/io/IOHandle.h"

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

// An output may not be a file open for reading, by its own name, a symbolic
// link or a hard link: setting it up, opening it in place and renaming onto
// it are refused, and the input keeps its bytes. Closed, it is free again,
// unless it was noted as read whole at set-up.
TEST(InputFiles, AreNeverOutputs)
{
    TempDir dir;
    const std::string in = dir.file("in.vcf"), link = dir.file("link.vcf"), hard = dir.file("hard.vcf");
    writeFile(in, "input");
    ASSERT_EQ(::symlink(in.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(in.c_str(), hard.c_str()), 0);
    {
        std::unique_ptr<IOHandle> reader(openIOHandle(in.c_str(), "r"));
        ASSERT_TRUE(reader);
        for (const std::string& out : {in, link, hard}) {
            SCOPED_TRACE(out);
            try {
                AtomicOutput o(out);
                ADD_FAILURE() << "accepted";
            } catch (const InvalidArgument& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Error: Output file " + out + " is the input file " + in + "; choose another output name\n");
            }
            EXPECT_THROW(delete openIOHandle(out.c_str(), "w"), InvalidArgument);
        }
        // Set up before the input was opened: the rename is still refused.
        const std::string later = dir.file("later.vcf");
        writeFile(later, "later");
        AtomicOutput o(later);
        writeFile(o.path(), "output");
        std::unique_ptr<IOHandle> second(openIOHandle(later.c_str(), "r"));
        EXPECT_THROW(o.commit(), InvalidArgument);
        EXPECT_EQ(readFile(later), "later");
        EXPECT_TRUE(others(dir.path(), {"in.vcf", "link.vcf", "hard.vcf", "later.vcf"}).empty());
    }
    EXPECT_EQ(readFile(in), "input");
    {
        AtomicOutput o(in); // closed: an output like any other
        o.abandon();
    }
    const std::string table = dir.file("table.tsv");
    writeFile(table, "t");
    noteInputFile(table.c_str());
    EXPECT_THROW(AtomicOutput{table}, InvalidArgument);
}

// A file kept as an input for the whole run, removed, and its inode given to
// a new file: the new file, once read and closed, is an output like any other.
TEST(InputFiles, AReusedInodeIsAnotherFile)
{
    TempDir dir;
    struct stat st {};
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string old = dir.file("old" + std::to_string(attempt));
        writeFile(old, "kept");
        noteInputFile(old.c_str());
        ASSERT_EQ(::stat(old.c_str(), &st), 0);
        const ino_t ino = st.st_ino;
        ASSERT_EQ(::unlink(old.c_str()), 0);
        const std::string fresh = dir.file("fresh" + std::to_string(attempt));
        writeFile(fresh, "fresh");
        ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
        if (st.st_ino != ino) continue; // the file system chose another inode
        {
            std::unique_ptr<IOHandle> h(openIOHandle(fresh.c_str(), "r"));
            ASSERT_TRUE(h);
        }
        AtomicOutput o(fresh);
        writeFile(o.path(), "output");
        o.commit();
        EXPECT_EQ(readFile(fresh), "output");
        return;
    }
    GTEST_SKIP() << "no inode was reused";
}

// One run's planned paths: two outputs on one file (by name, a symbolic link,
// a hard link, a link to a file not made yet) or an output on an input are
// refused at once, naming both; standard output and devices are shared.
// Outputs no option planned are still never created twice.
TEST(RunPaths, PlannedOutputsAndInputsAreChecked)
{
    TempDir dir;
    const std::string in = dir.file("in.vcf"), out = dir.file("out.vcf");
    writeFile(in, "input");
    writeFile(out, "earlier");
    ASSERT_EQ(::symlink(out.c_str(), dir.file("out.link").c_str()), 0);
    ASSERT_EQ(::link(in.c_str(), dir.file("in.hard").c_str()), 0);
    ASSERT_EQ(::symlink("new.vcf", dir.file("new.link").c_str()), 0);
    keepClosedInputs(true);
    struct Case {
        const char* what;
        std::vector<std::pair<bool, std::string>> paths; // (output?, path) in plan order
        std::string message;                             // of the last one; empty: accepted
    } cases[] = {
        {"two outputs", {{true, out}, {true, out}},
         "Error: B and A: output file " + out + " is the output file " + out + "; choose another output name\n"},
        {"output through a link", {{true, out}, {true, dir.file("out.link")}},
         "Error: B and A: output file " + dir.file("out.link") + " is the output file " + out +
             "; choose another output name\n"},
        {"link to a file not made yet", {{true, dir.file("new.vcf")}, {true, dir.file("new.link")}},
         "Error: B and A: output file " + dir.file("new.link") + " is the output file " + dir.file("new.vcf") +
             "; choose another output name\n"},
        {"output, then its input", {{true, dir.file("in.hard")}, {false, in}},
         "Error: A and B: output file " + dir.file("in.hard") + " is the input file " + in +
             "; choose another output name\n"},
        {"input, then an output on it", {{false, in}, {true, in}},
         "Error: B and A: output file " + in + " is the input file " + in + "; choose another output name\n"},
        {"different files", {{false, in}, {true, out}, {true, dir.file("new.vcf")}}, ""},
        {"standard output and devices", {{true, "-"}, {true, "-"}, {true, "/dev/null"}, {true, "/dev/null"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetRunPaths();
        std::string message;
        const char* names[] = {"A", "B", "C", "D"};
        try {
            for (size_t i = 0; i < c.paths.size(); ++i)
                (c.paths[i].first ? planOutput : planInput)(names[i], c.paths[i].second);
        } catch (const InvalidArgument& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
    forgetRunPaths();
    {
        AtomicOutput first(out);
        EXPECT_THROW(AtomicOutput{dir.file("out.link")}, InvalidArgument);
        first.abandon();
        AtomicOutput again(out); // abandoned before it replaced anything
    }
    forgetRunPaths();
    keepClosedInputs(false);
    EXPECT_EQ(readFile(out), "earlier");
    EXPECT_EQ(readFile(in), "input");
}
