// s3:// and oss:// objects against the mock stores of services.sh, which
// check every signature on their own: whole objects and seeks, the region
// redirect, keys from the metadata services, failures with their errno, and
// driver runs that match the local run and print no secret.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "TestUtil.h"
#include "base/Error.h"
#include "base/http/AWSCredentials.h"
#include "base/http/AliyunCredentials.h"
#include "net/NetServices.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/ObjectStoreFile.h"

namespace {

class FixedAws : public AwsKeySource {
public:
    explicit FixedAws(AwsKeys k) : keys(std::move(k)) {}
    AwsKeys current() override { return keys; }
    AwsKeys keys;
};

// The OSS counterpart: returns the same keys on each call, so nothing is refreshed or looked up
// during a case.
class FixedAliyun : public AliyunKeySource {
public:
    explicit FixedAliyun(AliyunKeys k) : keys(std::move(k)) {}
    AliyunKeys current() override { return keys; }
    AliyunKeys keys;
};

// Adds disk-backed buckets and the search for secrets to the service settings of NetServices.
// Objects are plain files under NET_STORE_DIR/buckets, one directory for each bucket.
class ObjectStore : public NetServices {
protected:
    // A bucket of its own for this process, removed afterwards.
    std::string bucket()
    {
        const std::string name = 't' + std::to_string(::getpid());
        // Noted before it is created, so TearDown() finds it even if the test stops early. A
        // second call in one test gives the same name, and removing a directory twice does no
        // harm.
        buckets_.push_back(net("NET_STORE_DIR") + "/buckets/" + name);
        std::filesystem::create_directories(buckets_.back());
        return name;
    }
    void put(const std::string& bucket, const std::string& key, const std::string& data)
    {
        const std::string path = net("NET_STORE_DIR") + "/buckets/" + bucket + "/" + key;
        // A key may contain slashes; its leading parts become directories, as in "dir/a b+c...".
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        testutil::writeFile(path, data);
    }
    void TearDown() override
    {
        for (const std::string& b : buckets_) std::filesystem::remove_all(b);
        // The base restores the environment. Without this call the settings of one test would leak
        // into the next.
        NetServices::TearDown();
    }
    // Every secret of the test setup, none of which may show in any output.
    std::vector<std::string> secrets()
    {
        // The last entry is no key of the mock: it is the wrong secret that DriverRuns hands to
        // the driver.
        return {net("AWS_SECRET_ACCESS_KEY"), net("NET_AWS_ROLE_SECRET"), net("NET_AWS_ROLE_TOKEN"),
                net("NET_OSS_SECRET"), net("NET_OSS_ROLE_SECRET"), net("NET_OSS_ROLE_TOKEN"), "wrongSecret2131"};
    }
    void expectNoSecret(const std::string& text, const std::string& where)
    {
        // net() gives an empty string for an unset variable, and an empty string is found at
        // position 0 of any text, so such entries are skipped instead of failing each check.
        for (const std::string& s : secrets())
            if (!s.empty()) {
                // A failure reports the place and the position found, so the check itself does not
                // print the secret.
                EXPECT_EQ(text.find(s), std::string::npos) << "a secret shows in " << where;
            }
    }

    std::vector<std::string> buckets_;
};

std::string randomBytes(size_t n)
{
    // The fixed seed gives the same bytes in each run, so a failed comparison can be repeated.
    std::mt19937 gen(2131);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// Reads until a call returns 0 or less and leaves that value in *last: 0 is the end of the data, a
// negative value a failure. The bytes read before a failure are still returned, so a caller has to
// look at *last to know whether they are complete.
std::string readAll(IOHandle* h, int64_t* last)
{
    std::string out;
    char buf[65536];
    while ((*last = h->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(*last));
    return out;
}

TEST_F(ObjectStore, ObjectsReadLikeLocalFiles)
{
    const std::string b = bucket();
    // 2621440 + 77 = 2621517 bytes, which is 40 full buffers of readAll() and a remainder of 77,
    // so the end does not fall on a buffer boundary.
    const std::string big = randomBytes((5 << 20) / 2 + 77);
    const std::string odd = "dir/a b+c=d&e%f~caf\xc3\xa9.bin"; // every kind of byte the key encoding meets
    put(b, "big.bin", big);
    put(b, odd, "odd key\n");
    put(b, "empty", "");
    for (const char* scheme : {"s3://", "oss://"}) {
        for (const auto& [key, data] : {std::pair<std::string, std::string>{"big.bin", big}, {odd, "odd key\n"},
                                        {"empty", ""}}) {
            const std::string path = scheme + b + "/" + key;
            SCOPED_TRACE(path);
            std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "r"));
            ASSERT_NE(h, nullptr) << std::strerror(errno);
            EXPECT_EQ(h->size(), static_cast<int64_t>(data.size()));
            EXPECT_GT(h->mtime(), 0);
            // Starts at a value that does not mean end of data, so the 0 expected below must come
            // from read().
            int64_t last = -1;
            EXPECT_TRUE(readAll(h.get(), &last) == data);
            EXPECT_EQ(last, 0);
            EXPECT_EQ(fileSize(path.c_str()), static_cast<int64_t>(data.size()));
            EXPECT_TRUE(pathExists(path.c_str()));
        }
        std::unique_ptr<IOHandle> h(openIOHandle((scheme + b + "/big.bin").c_str(), "r"));
        ASSERT_NE(h, nullptr);
        // The duplicate and the original take turns at the same offsets below, and each must seek
        // and read correctly whatever the other has just done.
        std::unique_ptr<IOHandle> d(h->dup());
        // Far forward, back almost to the start, then five bytes before the end, so both
        // directions of seeking and a short read are covered.
        for (int64_t at : {int64_t{2} << 20, int64_t{7}, static_cast<int64_t>(big.size()) - 5}) {
            for (IOHandle* x : {h.get(), d.get()}) {
                ASSERT_EQ(x->seek(at, SEEK_SET), at);
                char buf[4096];
                const int64_t n = x->read(buf, sizeof buf);
                // A full 4096 bytes at the first two offsets, but min(4096, 5) = 5 at the last
                // one.
                ASSERT_EQ(n, std::min<int64_t>(sizeof buf, static_cast<int64_t>(big.size()) - at));
                EXPECT_TRUE(std::string(buf, n) == big.substr(at, n)) << scheme << at;
            }
        }
        EXPECT_FALSE(pathExists((scheme + b + "/no-such").c_str()));
    }
}

// The first request goes to the credentials' region; the store's 301 names
// the bucket's, and every later request (duplicates too) goes there.
TEST_F(ObjectStore, RegionRedirect)
{
    // The bucket name is fixed, unlike that of bucket(), so concurrent runs share the directory.
    // The process id in the key keeps them apart, and only the object is removed, not the bucket.
    const std::string dir = net("NET_STORE_DIR") + "/buckets/moved-bucket";
    const std::string key = 'r' + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    testutil::writeFile(dir + "/" + key, "in eu-west-1\n");
    S3File f(("s3://moved-bucket/" + key).c_str(), "r");
    // Removed before the first assertion that could leave the test, so no object stays behind. The
    // open has already learnt the size; the file is written again below for the duplicate to read.
    std::filesystem::remove(dir + "/" + key);
    ASSERT_EQ(f.error(), 0) << std::strerror(f.error());
    EXPECT_EQ(f.redirectRegion(), "eu-west-1");
    // "in eu-west-1" has 12 characters and the line break makes 13.
    EXPECT_EQ(f.size(), 13);
    testutil::writeFile(dir + "/" + key, "in eu-west-1\n");
    std::unique_ptr<IOHandle> d(f.dup());
    int64_t last;
    EXPECT_EQ(readAll(d.get(), &last), "in eu-west-1\n");
    std::filesystem::remove(dir + "/" + key);
    const std::string log = testutil::readFile(net("NET_STORE_LOG"));
    // The three lines together show the path: a HEAD to the region of the keys, the HEAD repeated
    // in the bucket's region, then the duplicate's GET sent to that region.
    EXPECT_NE(log.find("HEAD moved-bucket.s3.us-east-1.aws.test /" + key), std::string::npos);
    EXPECT_NE(log.find("HEAD moved-bucket.s3.eu-west-1.aws.test /" + key), std::string::npos);
    EXPECT_NE(log.find("GET moved-bucket.s3.eu-west-1.aws.test /" + key), std::string::npos);
}

TEST_F(ObjectStore, FailuresCarryTheirErrno)
{
    const std::string b = bucket();
    put(b, "k", "data");
    put(b, "broken", std::string(3000, 'x'));
    // Sits beside "broken", whose open must succeed with its full size of 3000 while reading it
    // must fail with EIO.
    put(b, "broken.get-fails", "");
    HTTPClient& client = HTTPFile::sharedClient();
    FixedAws goodAws({net("AWS_ACCESS_KEY_ID"), net("AWS_SECRET_ACCESS_KEY"), "", "us-east-1"});
    FixedAws badAws({net("AWS_ACCESS_KEY_ID"), "not-the-secret", "", "us-east-1"});
    // The role's valid key and secret without the session token that belongs to them. The store
    // must refuse this, while roleAws, with the token, gets the data.
    FixedAws tokenless({net("NET_AWS_ROLE_KEY_ID"), net("NET_AWS_ROLE_SECRET"), "", "us-east-1"});
    FixedAws roleAws({net("NET_AWS_ROLE_KEY_ID"), net("NET_AWS_ROLE_SECRET"), net("NET_AWS_ROLE_TOKEN"), "us-east-1"});
    FixedAliyun goodOss({net("NET_OSS_KEY_ID"), net("NET_OSS_SECRET"), "", "cn-hangzhou"});
    FixedAliyun badOss({net("NET_OSS_KEY_ID"), "not-the-secret", "", "cn-hangzhou"});
    FixedAliyun roleOss({net("NET_OSS_ROLE_KEY_ID"), net("NET_OSS_ROLE_SECRET"), net("NET_OSS_ROLE_TOKEN"),
                         "cn-hangzhou"});
    // Each row sets one key source and leaves the other null, which also selects the class below.
    // Refused keys give EACCES, server errors EIO, write mode EROFS and a line break in the key
    // EINVAL. A missing object gives ENOENT, and so does a path of the wrong form: no key, no
    // bucket name, a port, a user, a query or a foreign scheme.
    struct {
        std::string path;
        const char* mode;
        AwsKeySource* aws;
        AliyunKeySource* oss;
        int error;
    } cases[] = {
        {"s3://" + b + "/k", "r", &goodAws, nullptr, 0},
        {"s3://" + b + "/k", "r", &roleAws, nullptr, 0},
        {"oss://" + b + "/k", "r", nullptr, &goodOss, 0},
        {"oss://" + b + "/k", "r", nullptr, &roleOss, 0},
        {"s3://" + b + "/missing", "r", &goodAws, nullptr, ENOENT},
        {"oss://" + b + "/missing", "r", nullptr, &goodOss, ENOENT},
        {"s3://" + b + "/k", "r", &badAws, nullptr, EACCES},
        {"s3://" + b + "/k", "r", &tokenless, nullptr, EACCES},
        {"oss://" + b + "/k", "r", nullptr, &badOss, EACCES},
        {"s3://" + b + "/status/500", "r", &goodAws, nullptr, EIO},
        {"oss://" + b + "/status/503", "r", nullptr, &goodOss, EIO},
        {"s3://" + b + "/k", "w", &goodAws, nullptr, EROFS},
        {"oss://" + b + "/k", "w", nullptr, &goodOss, EROFS},
        {"s3://" + b, "r", &goodAws, nullptr, ENOENT},
        {"s3:///k", "r", &goodAws, nullptr, ENOENT},
        {"s3://" + b + ":443/k", "r", &goodAws, nullptr, ENOENT},
        {"s3://user@" + b + "/k", "r", &goodAws, nullptr, ENOENT},
        {"s3://" + b + "/k?x=1", "r", &goodAws, nullptr, ENOENT},
        {"oss://" + b, "r", nullptr, &goodOss, ENOENT},
        {"oss://" + b + ":80/k", "r", nullptr, &goodOss, ENOENT},
        {"oss://" + b + "/k?x=1", "r", nullptr, &goodOss, ENOENT},
        {"s3://" + b + "/k\r\nX-Evil: 1", "r", &goodAws, nullptr, EINVAL},
        {"https://" + b + "/k", "r", &goodAws, nullptr, ENOENT},
    };
    // Covers both loops below, so the output of failed opens and of failed reads is searched
    // together.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.mode);
        std::unique_ptr<HTTPFile> f;
        if (c.aws)
            f = std::make_unique<S3File>(c.path.c_str(), c.mode, &client, c.aws);
        else
            f = std::make_unique<OSSFile>(c.path.c_str(), c.mode, &client, c.oss);
        EXPECT_EQ(f->error(), c.error) << std::strerror(f->error());
        // The rows without an error are read to the end as well, since a successful open only
        // proves that the object was found.
        if (c.error == 0) {
            int64_t last;
            EXPECT_EQ(readAll(f.get(), &last), "data");
        }
    }
    // A read that fails after its attempts is an error, never an early end.
    for (const std::string scheme : {"s3", "oss"}) {
        std::unique_ptr<HTTPFile> f;
        const std::string path = scheme + "://" + b + "/broken";
        if (scheme == "s3")
            f = std::make_unique<S3File>(path.c_str(), "r", &client, &goodAws);
        else
            f = std::make_unique<OSSFile>(path.c_str(), "r", &client, &goodOss);
        // Opening has to work here, so that the failure below is certain to come from the read.
        ASSERT_EQ(f->error(), 0);
        EXPECT_EQ(f->size(), 3000);
        char buf[100];
        EXPECT_EQ(f->read(buf, sizeof buf), -1);
        EXPECT_EQ(f->error(), EIO);
    }
    const std::string dumps = testing::internal::GetCapturedStderr();
    // Ensures that something was dumped at all; on empty output the search for secrets would pass
    // without proving anything.
    EXPECT_NE(dumps.find("<redacted>"), std::string::npos) << "failures are dumped, their credentials hidden";
    expectNoSecret(dumps, "the failure dumps");
}

// Keys from the metadata services: role keys with a token, the instance's
// region, the internal endpoint of OSS.
TEST_F(ObjectStore, KeysFromTheMetadataServices)
{
    const std::string b = bucket();
    put(b, "k", "role data");
    // Both keys are taken out of the environment so that the metadata service is the source left
    // to answer. The fixture puts them back after the test.
    saveAndSet("AWS_ACCESS_KEY_ID", nullptr);
    saveAndSet("AWS_SECRET_ACCESS_KEY", nullptr);
    AWSCredentials aws(-1, nullptr);
    EXPECT_EQ(aws.credentialsSource(), ".");
    EXPECT_EQ(aws.keys().accessKeyId, net("NET_AWS_ROLE_KEY_ID"));
    EXPECT_EQ(aws.keys().region, "us-east-1");
    AliyunCredentials oss(-1, nullptr);
    // The suffix is part of the region and so ends up in the host name, oss-cn-hangzhou-internal,
    // which the log check below looks for.
    EXPECT_EQ(oss.keys().region, "cn-hangzhou-internal");
    S3File s3(("s3://" + b + "/k").c_str(), "r", &HTTPFile::sharedClient(), &aws);
    OSSFile al(("oss://" + b + "/k").c_str(), "r", &HTTPFile::sharedClient(), &oss);
    // The casts to the common base give the braced list a single element type.
    for (HTTPFile* f : {static_cast<HTTPFile*>(&s3), static_cast<HTTPFile*>(&al)}) {
        ASSERT_EQ(f->error(), 0) << std::strerror(f->error());
        int64_t last;
        EXPECT_EQ(readAll(f, &last), "role data");
    }
    const std::string log = testutil::readFile(net("NET_STORE_LOG"));
    // token=yes shows that the session token was sent along, not just the role's key and secret.
    EXPECT_NE(log.find("GET " + b + ".s3.us-east-1.aws.test /k token=yes"), std::string::npos);
    EXPECT_NE(log.find("GET " + b + ".oss-cn-hangzhou-internal.ali.test /k token=yes"), std::string::npos);
}

// Driver runs on s3:// and oss:// inputs write the records of the local
// run; failures end the run with a clear message, no output and no secret.
TEST_F(ObjectStore, DriverRuns)
{
    const std::string examples = "/usr/share/doc/samtools/examples/";
    if (!testutil::haveTool("samtools") || !std::filesystem::exists(examples + "ex1.sam.gz"))
        GTEST_SKIP() << "samtools and its examples are not installed";
    using testutil::shq;
    const std::string b = bucket();
    const std::string objects = net("NET_STORE_DIR") + "/buckets/" + b;
    put(b, "ref.fa", testutil::readFile(examples + "ex1.fa"));
    put(b, "broken.bam.get-fails", "");
    int status = 0;
    // Builds the input in the bucket's own directory, so the same files serve as local paths and
    // as objects. The steps index the reference, turn the SAM text into a sorted BAM, add the read
    // group rg1 for sample s1 and index the result. The copies named broken.bam have sound
    // contents and a complete index, so only the marker written above sets them apart from r.bam.
    testutil::run("samtools faidx " + shq(objects + "/ref.fa") + " && zcat " + shq(examples + "ex1.sam.gz") +
                      " | samtools view -b -T " + shq(objects + "/ref.fa") + " - 2>/dev/null | samtools sort - "
                      "2>/dev/null | samtools addreplacerg -r '@RG\\tID:rg1\\tSM:s1' -o " + shq(objects + "/r.bam") +
                      " - && samtools index " + shq(objects + "/r.bam") + " && cp " + shq(objects + "/r.bam") + " " +
                      shq(objects + "/broken.bam") + " && cp " + shq(objects + "/r.bam.bai") + " " +
                      shq(objects + "/broken.bam.bai"),
                  &status);
    ASSERT_EQ(status, 0);
    testutil::TempDir dir("pel_store");
    // Runs the driver with the reference and input under base, which may be a directory or a store
    // URL, and returns its exit status. The output goes to the temporary directory, with stdout
    // and stderr together in a .log file beside it.
    const auto driver = [&](const std::string& base, const std::string& input, const std::string& out,
                            const std::string& envPrefix = "") {
        int rc = 0;
        // The prefix is put before the program name as it is, so a caller has to end it with a
        // space.
        testutil::run(envPrefix + std::string(PEL_DRIVER_PATH) + " -r " + shq(base + "/ref.fa") + " -i " +
                          shq(base + "/" + input) + " --algo ReadWriter " + shq(dir.file(out)) + " >" +
                          shq(dir.file(out + ".log")) + " 2>&1",
                      &rc);
        return rc;
    };
    ASSERT_EQ(driver(objects, "r.bam", "local.bam"), 0) << testutil::readFile(dir.file("local.bam.log"));
    // Without -h, samtools view prints no header, so only the records are compared.
    const std::string local = testutil::run("samtools view " + shq(dir.file("local.bam")));
    // Two empty outputs would also be equal, so the reference run must contain records.
    ASSERT_FALSE(local.empty());
    for (const std::string scheme : {"s3", "oss"}) {
        SCOPED_TRACE(scheme);
        const std::string base = scheme + "://" + b;
        ASSERT_EQ(driver(base, "r.bam", scheme + ".bam"), 0) << testutil::readFile(dir.file(scheme + ".bam.log"));
        EXPECT_TRUE(testutil::run("samtools view " + shq(dir.file(scheme + ".bam"))) == local);

        // Set in front of the command, it replaces the exported secret for that one run and leaves
        // the test's environment alone.
        const std::string refusedEnv = scheme == "s3" ? "AWS_SECRET_ACCESS_KEY=wrongSecret2131 " : "";
        struct {
            std::string input, out, env, message;
        } failures[] = {
            {"no-such.bam", "missing", "", "No such file or directory"},
            {"broken.bam", "broken", "", "Input/output error"},
            {"r.bam", "refused", refusedEnv, "Permission denied"},
        };
        for (const auto& f : failures) {
            if (f.out == "refused" && scheme == "oss") continue; // OSS keys come from the config file below
            // The scheme and the case are both in the name, so an output left by one run cannot be
            // mistaken for that of another.
            const std::string out = scheme + "-" + f.out + ".bam";
            EXPECT_NE(driver(base, f.input, out, f.env), 0) << f.out;
            const std::string log = testutil::readFile(dir.file(out + ".log"));
            EXPECT_NE(log.find(f.message), std::string::npos) << f.out << ": " << log;
            // A failed run must leave neither the BAM nor its index, or a later step could take a
            // partial file for a finished one.
            EXPECT_FALSE(std::filesystem::exists(dir.file(out))) << f.out;
            EXPECT_FALSE(std::filesystem::exists(dir.file(out + ".bai"))) << f.out;
            expectNoSecret(log, f.out + " log");
        }
    }
    // No keys anywhere.
    const std::string noKeys = "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY PELORATH_AWS_METADATA_ADDRESS=127.0.0.1:9 ";
    // With both keys unset, the metadata address moved away from the mock and the profile
    // variables cleared by the fixture, no source of keys is left, and the run must end with its
    // own message instead of "Permission denied".
    EXPECT_NE(driver("s3://" + b, "r.bam", "nokeys.bam", noKeys), 0);
    EXPECT_NE(testutil::readFile(dir.file("nokeys.bam.log")).find("No aws credential configured"), std::string::npos)
        << testutil::readFile(dir.file("nokeys.bam.log"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nokeys.bam")));
    // OSS keys refused: long-term keys of a config file with the wrong secret.
    const std::string home = dir.file("home");
    // This is a subdirectory of the temporary directory, which the search at the end does not
    // enter. The wrong secret in config.json is therefore not reported as a leak.
    std::filesystem::create_directories(home + "/.aliyun");
    testutil::writeFile(home + "/.aliyun/config.json",
                        "{\"current\": \"p\", \"profiles\": [{\"name\": \"p\", \"mode\": \"AK\", \"access_key_id\": \"" +
                            net("NET_OSS_KEY_ID") + "\", \"access_key_secret\": \"wrongSecret2131\"}]}");
    // HOME leads the driver to the config file, whose current profile pairs the valid key id with
    // a wrong secret, so the store refuses the signature.
    EXPECT_NE(driver("oss://" + b, "r.bam", "oss-refused.bam", "HOME=" + shq(home) + " "), 0);
    EXPECT_NE(testutil::readFile(dir.file("oss-refused.bam.log")).find("Permission denied"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("oss-refused.bam")));
    // Every log and output of the runs is free of secrets.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.is_regular_file()) expectNoSecret(testutil::readFile(entry.path()), entry.path().filename());
}

} // namespace
