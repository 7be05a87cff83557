/*
 * Saves model files to disk, loads them back, and checks the returned header and JSON together
 * with the text printed to stderr. The suite setup creates one temporary directory with the key
 * files before the first test, and the tests share it, so they treat the keys as read-only and
 * write their model files beside them. Loads go through a helper that also demands that success is
 * silent and failure is not. The damage cases start from a good file, decode its body, and alter
 * the bytes or the text before loading it again.
 */
#include "algo/vmodel/ModelFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Base64.h"

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

using testutil::readFile;
using testutil::writeFile;

// Two key pairs made with openssl for this run: a PEM private key with its
// public key (PEM) and certificate (DER), and an unrelated second key.
class ModelFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testutil::TempDir>("pel_model");
        // The commands are joined with && so the first failure ends the chain with a non-zero
        // status. Order matters: pub.pem, cert.der and key.der are all derived from key.pem, while
        // other.pem stands alone. Since openssl's stderr is discarded, the status check below is
        // the only sign of trouble.
        std::string cmd = "cd " + dir_->path() +
                          " && openssl genrsa -out key.pem 2048 2>/dev/null"
                          " && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null"
                          " && openssl req -x509 -new -key key.pem -subj /CN=model -days 1 -outform DER"
                          " -out cert.der 2>/dev/null"
                          " && openssl rsa -in key.pem -outform DER -out key.der 2>/dev/null"
                          " && openssl genrsa -out other.pem 2048 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::string file(const std::string& name) { return dir_->file(name); }
    // The defaults form a matching pair. ModelKeys takes the private key path first, then the
    // public key or certificate path.
    static ModelKeys keys(const std::string& priv = "key.pem", const std::string& pub = "pub.pem")
    {
        return ModelKeys{file(priv), file(pub)};
    }

    // Loads and returns the message printed (empty on success).
    static std::string load(const std::string& path, std::string* header, std::string* json,
                            const ModelKeys& k = keys())
    {
        // GoogleTest allows one stderr capture at a time, so this helper must not be called while
        // a test has its own capture open.
        CaptureStderr();
        bool ok = loadModelFile(path, header, json, k);
        std::string err = GetCapturedStderr();
        // Catches both a failure that prints nothing and a success that prints something.
        EXPECT_EQ(ok, err.empty()) << err;
        return err;
    }

    static inline std::unique_ptr<testutil::TempDir> dir_;
};

const std::string kJson = R"({"model":"hp","weights":[0.25,-1.5,3e-7],"name":"x\u00e9"})";

TEST_F(ModelFileTest, RoundTripWithEveryKeyForm)
{
    // 20000 numbers between 0 and 1000 make a body far larger than kJson. The closing 0 follows
    // the last comma and keeps the array valid.
    std::string big_json = "{\"v\":[";
    for (int i = 0; i < 20000; ++i) big_json += std::to_string(i * 37 % 1001) + ",";
    big_json += "0]}";
    // Covers PEM and DER private keys, with a PEM public key or a DER certificate. The empty JSON
    // comes last, so it is the file whose layout is checked after the loop: even with no payload
    // it must have body lines.
    struct {
        ModelKeys keys;
        std::string json;
    } cases[] = {{keys("key.pem", "pub.pem"), kJson},
                 {keys("key.der", "cert.der"), kJson},
                 {keys("key.pem", "cert.der"), big_json},
                 {keys("key.pem", "pub.pem"), ""}};
    for (const auto& c : cases) {
        std::string path = file("m.model");
        std::string header = modelFileHeader() + "#note\n";
        ASSERT_TRUE(saveModelFile(path, header, c.json, c.keys));
        std::string h, j;
        EXPECT_EQ(load(path, &h, &j, c.keys), "");
        EXPECT_EQ(h, header);
        EXPECT_EQ(j, c.json);
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(modelFileHeader().rfind("##Created on ", 0), 0u);

    // Layout: header lines, then Base64 lines of 64 characters.
    std::istringstream lines(readFile(file("m.model")));
    std::string line;
    int body_lines = 0;
    while (std::getline(lines, line))
        if (line[0] != '#') {
            EXPECT_LE(line.size(), 64u);
            ++body_lines;
        }
    EXPECT_GT(body_lines, 0);
}

TEST_F(ModelFileTest, HeaderNewlines)
{
    std::string path = file("h.model");
    ASSERT_TRUE(saveModelFile(path, "", kJson, keys()));
    EXPECT_NE(readFile(path)[0], '#');
    // The writer has to add the missing newline, or the first Base64 line would become part of the
    // header. The loaded header therefore has one character more than the one passed in.
    ASSERT_TRUE(saveModelFile(path, "#no newline", kJson, keys()));
    EXPECT_EQ(readFile(path).rfind("#no newline\n", 0), 0u);
    std::string h, j;
    EXPECT_EQ(load(path, &h, &j), "");
    EXPECT_EQ(h, "#no newline\n");
}

TEST_F(ModelFileTest, DamagedOrForeignFilesFail)
{
    std::string good_path = file("g.model");
    ASSERT_TRUE(saveModelFile(good_path, "#h\n", kJson, keys()));
    std::string good = readFile(good_path);
    // Skips the three characters of "#h\n".
    std::string body = good.substr(3);
    std::vector<uint8_t> sealed;
    int32_t n = base64Decode(body, sealed);
    ASSERT_GT(n, 300);
    sealed.resize(static_cast<size_t>(n));
    // The sealed data starts with a four-byte key length, low byte first: 100000 is 0x186A0 and is
    // stored as A0 86 01 00. Only these bytes change, so the length check is what each variant
    // exercises.
    auto withK = [&](uint32_t k) {
        std::vector<uint8_t> s = sealed;
        for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<uint8_t>(k >> (8 * i));
        return base64Encode(s.data(), static_cast<uint32_t>(s.size()), false);
    };
    std::string tampered = good;
    // Always changes the character, and to a valid Base64 letter, so the damage is not simply an
    // illegal character.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

    // One message serves all kinds of damage, so callers can't tell from it which stage failed.
    const std::string decode = "Error: Failed to decode model data\n";
    // The cut at 65 takes one full line of 64 characters plus its newline, so "#late" begins a
    // line of its own. 0xfffffff0 is -16 as a signed 32-bit number. "QUJD" decodes to three bytes,
    // fewer than the length field needs.
    struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"only header lines", "#a\n#b\n"},
        {"header line inside body", "#h\n" + body.substr(0, 65) + "#late\n" + body.substr(65)},
        {"tampered body", tampered},
        {"key length beyond data", withK(100000)},
        {"key length zero", withK(0)},
        {"key length negative", withK(0xfffffff0u)},
        {"too short", "QUJD\n"},
        {"truncated", good.substr(0, good.size() / 2)},
    };
    for (const auto& c : cases) {
        writeFile(file("bad.model"), c.content);
        std::string h, j;
        EXPECT_EQ(load(file("bad.model"), &h, &j), decode) << c.name;
    }
    std::string h, j;
    writeFile(file("bad.model"), "#a\n#b\n");
    load(file("bad.model"), &h, &j);
    // The header is handed out even though the load fails.
    EXPECT_EQ(h, "#a\n#b\n");

    // The wrong private key cannot open the envelope.
    EXPECT_EQ(load(good_path, &h, &j, keys("other.pem")), decode);
    EXPECT_EQ(load(file("missing.model"), &h, &j),
              "Error: Failed to open model file " + file("missing.model") + ": No such file or directory\n");
    // Loading needs the private key, so the message must name that setting; saving without a
    // public key names the other one.
    EXPECT_NE(load(good_path, &h, &j, ModelKeys{}).find("PELORATH_MODEL_KEY"), std::string::npos);
}

TEST_F(ModelFileTest, FailedWritesReportAndLeaveNoFile)
{
    CaptureStderr();
    // Missing parent directories are not created.
    EXPECT_FALSE(saveModelFile(file("no/such/dir.model"), "#h\n", kJson, keys()));
    EXPECT_NE(GetCapturedStderr().find("Failed to create model file"), std::string::npos);

    CaptureStderr();
    // The private key is given and only the public one is empty, so saving must fail on the
    // latter.
    EXPECT_FALSE(saveModelFile(file("x.model"), "#h\n", kJson, ModelKeys{file("key.pem"), ""}));
    EXPECT_NE(GetCapturedStderr().find("PELORATH_MODEL_CERT"), std::string::npos);
    EXPECT_FALSE(fs::exists(file("x.model")));

    if (fs::exists("/dev/full")) {
        // The buffered bytes fail at close: that is a failure too, and the
        // device itself stays.
        CaptureStderr();
        EXPECT_FALSE(saveModelFile("/dev/full", "#h\n", kJson, keys()));
        EXPECT_NE(GetCapturedStderr().find("Failed to write to model file /dev/full"), std::string::npos);
        EXPECT_TRUE(fs::exists("/dev/full"));
    }
}

} // namespace
