// Remote files through openIOHandle against nginx over http and https (the
// services.sh fixture): whole objects, seeks, missing objects, a server
// that never answers, the reference and index look-ups on remote paths, and
// a whole driver run on remote inputs.
// Cut connections and wrong ranges are played by the scripted server in
// the readdata tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "TestUtil.h"
#include "net/NetServices.h"
#include "readdata/io/HTTPFile.h"
#include "readdata/io/IOHandle.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/GenomeIndex.h"
#include "readdata/ref/Tabix.h"

namespace {

const char* const kBases[] = {"NET_HTTP_URL", "NET_HTTPS_URL"};

class RemoteFile : public NetServices {
protected:
    // A file under nginx's root, named for this process so that tests
    // running at once do not meet; removed afterwards.
    std::string serve(const std::string& name, const std::string& data)
    {
        const std::string file = "rf" + std::to_string(::getpid()) + "_" + name;
        testutil::writeFile(net("NET_WWW") + "/" + file, data);
        served_.push_back(net("NET_WWW") + "/" + file);
        return file;
    }
    void TearDown() override
    {
        for (const std::string& f : served_) ::unlink(f.c_str());
        NetServices::TearDown();
    }

    std::vector<std::string> served_;
};

std::string randomBytes(size_t n)
{
    std::mt19937 gen(2130);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

std::string readAll(IOHandle* h, int64_t* last)
{
    std::string out;
    char buf[65536];
    while ((*last = h->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(*last));
    return out;
}

TEST_F(RemoteFile, WholeObjectsAndSeeks)
{
    // Larger than two buffers, so reading takes several ranges.
    const std::string big = randomBytes((5 << 20) / 2 + 123);
    const std::string bigName = serve("big.bin", big);
    struct {
        std::string name;
        std::string data;
    } files[] = {
        {"hello.txt", testutil::readFile(net("NET_WWW") + "/hello.txt")},
        {"random.bin", testutil::readFile(net("NET_WWW") + "/random.bin")},
        {bigName, big},
    };
    for (const char* base : kBases) {
        for (const auto& f : files) {
            const std::string url = net(base) + "/" + f.name;
            SCOPED_TRACE(url);
            std::unique_ptr<IOHandle> h(openIOHandle(url.c_str(), "r"));
            ASSERT_NE(h, nullptr) << std::strerror(errno);
            EXPECT_EQ(h->size(), static_cast<int64_t>(f.data.size()));
            EXPECT_GT(h->mtime(), 0);
            int64_t last = -1;
            EXPECT_TRUE(readAll(h.get(), &last) == f.data);
            EXPECT_EQ(last, 0);
            EXPECT_EQ(fileSize(url.c_str()), static_cast<int64_t>(f.data.size()));
        }
        std::unique_ptr<IOHandle> h(openIOHandle((net(base) + "/" + bigName).c_str(), "r"));
        ASSERT_NE(h, nullptr);
        std::unique_ptr<IOHandle> d(h->dup());
        for (int64_t at : {int64_t{2} << 20, int64_t{7}, static_cast<int64_t>(big.size()) - 5, int64_t{1} << 20}) {
            for (IOHandle* x : {h.get(), d.get()}) {
                ASSERT_EQ(x->seek(at, SEEK_SET), at);
                char buf[4096];
                const int64_t n = x->read(buf, sizeof buf);
                ASSERT_EQ(n, std::min<int64_t>(sizeof buf, static_cast<int64_t>(big.size()) - at));
                EXPECT_TRUE(std::string(buf, n) == big.substr(at, n)) << at;
            }
        }
    }
}

TEST_F(RemoteFile, FailuresAtOpen)
{
    for (const char* base : kBases) {
        const std::string missing = net(base) + "/no-such-object";
        errno = 0;
        EXPECT_EQ(openIOHandle(missing.c_str(), "r"), nullptr);
        EXPECT_EQ(errno, ENOENT) << base;
        EXPECT_EQ(fileSize(missing.c_str()), -1);
        EXPECT_FALSE(pathExists(missing.c_str()));
        errno = 0;
        EXPECT_EQ(openIOHandle((net(base) + "/hello.txt").c_str(), "w"), nullptr);
        EXPECT_EQ(errno, EROFS) << base;
    }
    // A certificate for another name is refused, whatever the object.
    errno = 0;
    EXPECT_EQ(openIOHandle((net("NET_HTTPS_WRONG_NAME_URL") + "/hello.txt").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EIO);

    // A server that accepts and never answers ends in EIO, not a hang.
    HTTPClient quick;
    quick.timeouts = {1000, 300};
    quick.init();
    HTTPFile silent((net("NET_SILENT_URL") + "/x").c_str(), "r", &quick, &HTTPFile::plainAuth());
    EXPECT_EQ(silent.error(), EIO);
}

// The .fai and index look-ups find their files next to a remote path.
TEST_F(RemoteFile, ReferenceAndIndexLookUps)
{
    std::string seq;
    for (int i = 0; i < 150; ++i) seq += "ACGT"[i * 7 % 4];
    std::string fasta = ">chr1\n";
    for (size_t i = 0; i < seq.size(); i += 60) fasta += seq.substr(i, 60) + "\n";
    const std::string ref = serve("ref.fa", fasta);
    serve("ref.fa.fai", "chr1\t150\t6\t60\t61\n");
    // "ref.fai" beside "ref.fa" serves too.
    const std::string alt = serve("alt.fa", fasta);
    serve("alt.fai", "chr1\t150\t6\t60\t61\n");
    const std::string tabixed = serve("calls.vcf", "");
    serve("calls.vcf.tbi", "");

    for (const char* base : kBases) {
        for (const std::string& name : {ref, alt}) {
            SCOPED_TRACE(net(base) + "/" + name);
            FAHandle fa((net(base) + "/" + name).c_str());
            char buf[40];
            ASSERT_EQ(fa.read("chr1", 55, 95, buf), 40);
            EXPECT_EQ(std::string(buf, 40), seq.substr(55, 40));
        }
        EXPECT_THROW(FAHandle((net(base) + "/no-such.fa").c_str()), std::exception);
        GenomeIndex::Param param;
        const auto index = openIndexFor((net(base) + "/" + tabixed).c_str(), param);
        EXPECT_NE(dynamic_cast<Tabix*>(index.get()), nullptr) << base;
    }
}

// The driver reads reference, reads and index over http and https and
// writes what it writes from the same files on disk; a missing remote
// input ends the run with a clear message and leaves no output.
TEST_F(RemoteFile, DriverRunMatchesTheLocalRun)
{
    // Reads and reference: the example files of the samtools package.
    const std::string examples = "/usr/share/doc/samtools/examples/";
    if (!testutil::haveTool("samtools") || !std::filesystem::exists(examples + "ex1.sam.gz"))
        GTEST_SKIP() << "samtools and its examples are not installed";
    const std::string www = net("NET_WWW");
    const std::string ref = serve("ref.fa", testutil::readFile(examples + "ex1.fa"));
    serve("ref.fa.fai", "");
    const std::string bam = serve("rg.bam", "");
    serve("rg.bam.bai", "");
    using testutil::shq;
    int status = 0;
    testutil::run("samtools faidx " + shq(www + "/" + ref) + " && zcat " + shq(examples + "ex1.sam.gz") + " | "
                  "samtools view -b -T " + shq(www + "/" + ref) + " - 2>/dev/null | samtools sort - 2>/dev/null | "
                  "samtools addreplacerg -r '@RG\\tID:rg1\\tSM:s1' -o " + shq(www + "/" + bam) + " - && "
                  "samtools index " + shq(www + "/" + bam), &status);
    ASSERT_EQ(status, 0);
    testutil::TempDir dir("pel_net");
    const auto driver = [&](const std::string& base, const std::string& out, const std::string& input) {
        int rc = 0;
        testutil::run(std::string(PEL_DRIVER_PATH) + " -r " + shq(base + "/" + ref) + " -i " + shq(base + "/" + input) +
                          " --algo ReadWriter " + shq(dir.file(out)) + " >" + shq(dir.file(out + ".log")) + " 2>&1",
                      &rc);
        return rc;
    };
    ASSERT_EQ(driver(www, "local.bam", bam), 0) << testutil::readFile(dir.file("local.bam.log"));
    const std::string local = testutil::run("samtools view " + shq(dir.file("local.bam")));
    ASSERT_FALSE(local.empty());
    for (const char* base : kBases) {
        SCOPED_TRACE(base);
        const std::string out = std::string(base == kBases[0] ? "http" : "https") + ".bam";
        ASSERT_EQ(driver(net(base), out, bam), 0) << testutil::readFile(dir.file(out + ".log"));
        EXPECT_TRUE(testutil::run("samtools view " + shq(dir.file(out))) == local);

        EXPECT_NE(driver(net(base), "missing.bam", "no-such.bam"), 0);
        EXPECT_NE(testutil::readFile(dir.file("missing.bam.log")).find("No such file or directory"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.file("missing.bam")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("missing.bam.bai")));
    }
}

} // namespace
