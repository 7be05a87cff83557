// Whole driver runs on remote inputs that fail the way real servers do: a
// server that never answers, one that stops in the middle of a body, one
// that trickles a byte now and then, one that ignores Range, one that fails
// the index; each run must end soon with its message, a non-zero status and
// no output. Then URLs that carry a user and password: read with them,
// refused over plain http, and never shown or stored.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "TestUtil.h"
#include "base/http/LoopbackServer.h"
#include "net/NetServices.h"
#include "readdata/io/IOHandle.h"

namespace {

using testutil::shq;

const std::string kExamples = std::string(PEL_SOURCE_DIR) + "/examples/";
constexpr int64_t kMiB = 1 << 20;

// Serves the example BAM and its index under /MODE/sample.bam(.bai), where
// MODE says how to misbehave.
class MisbehavingServer {
public:
    MisbehavingServer()
    {
        files_["sample.bam"] = testutil::readFile(kExamples + "sample.bam");
        files_["sample.bam.bai"] = testutil::readFile(kExamples + "sample.bam.bai");
        files_["ref.fa"] = testutil::readFile(kExamples + "ref.fa");
        files_["ref.fa.fai"] = testutil::readFile(kExamples + "ref.fa.fai");
    }
    std::string fileUrl(const std::string& mode, const std::string& name) const
    {
        return server_.url("/" + mode + "/" + name);
    }
    std::string url(const std::string& mode) const { return server_.url("/" + mode + "/sample.bam"); }
    int requests() { return static_cast<int>(server_.requests().size()); }

private:
    void serve(testutil::Peer& p)
    {
        std::string request;
        while (p.readRequest(&request)) {
            const testutil::RequestHead asked = testutil::parseRequestHead(request);
            const std::string& method = asked.method;
            const size_t slash = asked.path.find('/');
            const std::string mode = asked.path.substr(0, slash);
            const auto file = files_.find(asked.path.substr(slash + 1));
            if (mode == "silent") {
                p.clientClosed(60000);
                return;
            }
            if (file == files_.end()) {
                p.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const std::string& data = file->second;
            const int64_t size = static_cast<int64_t>(data.size());
            if (method == "HEAD") {
                p.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
                continue;
            }
            const int64_t first = asked.first;
            const int64_t last = std::min<int64_t>(asked.last, size - 1);
            // Data past the first range, but not the end block read at open.
            const bool laterData = first >= kMiB && first < size - 28 && file->first == "sample.bam";
            if (mode == "norange") {
                p.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + data);
                continue;
            }
            if (mode == "bai500" && file->first == "sample.bam.bai") {
                p.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops");
                continue;
            }
            const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                     "-" + std::to_string(last) + "/" + std::to_string(size) +
                                     "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n";
            if (mode == "cutall") {
                p.send(head + data.substr(static_cast<size_t>(first), std::min<size_t>(10, size_t(last - first + 1))));
                p.clientClosed(60000);
                return;
            }
            if (mode == "midbody" && laterData) {
                p.send(head + data.substr(static_cast<size_t>(first), 1000));
                p.clientClosed(60000);
                return;
            }
            if (mode == "trickle" && laterData) {
                // One byte a tenth of the time-out: no single read times out.
                p.send("HTTP/1.1 206 Partial Content\r\n");
                while (!p.clientClosed(50)) p.send("X");
                return;
            }
            p.send(head + data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
        }
    }

    std::map<std::string, std::string> files_;
    testutil::LoopbackServer server_{[this](testutil::Peer& p) { serve(p); }};
};

class RemoteFailure : public NetServices {
protected:
    // Runs the driver with the settings in env; the exit status, its
    // standard error in *log, the wall time in *seconds.
    int driver(const std::string& env, const std::string& args, const std::string& log, double* seconds = nullptr)
    {
        int rc = 0;
        const auto start = std::chrono::steady_clock::now();
        testutil::run(env + " " + std::string(PEL_DRIVER_PATH) + " " + args + " >" + shq(log) + " 2>&1", &rc);
        if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return rc;
    }
};

TEST_F(RemoteFailure, RunsEndSoonWithTheirMessageAndNoOutput)
{
    MisbehavingServer server;
    testutil::TempDir dir("pel_fail");
    const std::string ref = kExamples + "ref.fa";
    const std::string settings = "PELORATH_HTTP_TIMEOUT=0.5 PELORATH_HTTP_ATTEMPTS=2 PELORATH_HTTP_CONNECT_TIMEOUT=1";
    struct {
        const char* mode;
        const char* message;
    } cases[] = {
        {"silent", "Input/output error"},
        {"midbody", "Input/output error"},
        {"trickle", "Input/output error"},
        {"norange", "does not serve byte ranges"},
        {"bai500", "Failed to read index file"},
    };
    const std::string okOut = dir.file("ok.bam");
    ASSERT_EQ(driver(settings, "-t 4 -r " + shq(ref) + " -i " + shq(server.url("ok")) + " --algo ReadWriter " + shq(okOut),
                     dir.file("ok.log")),
              0)
        << testutil::readFile(dir.file("ok.log"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string out = dir.file(std::string(c.mode) + ".bam");
        const std::string log = dir.file(std::string(c.mode) + ".log");
        double seconds = 0;
        const int before = server.requests();
        EXPECT_NE(driver(settings, "-t 4 -r " + shq(ref) + " -i " + shq(server.url(c.mode)) + " --algo ReadWriter " +
                                       shq(out),
                         log, &seconds),
                  0);
        const std::string text = testutil::readFile(log);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(text.find("corrupted"), std::string::npos) << text;
        EXPECT_EQ(text.find("no BGZF end-of-file block"), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
        // Bound: 2 attempts x 0.5 s + 1 s to connect; far above it, far
        // below the minutes a hanging run takes.
        EXPECT_LT(seconds, 30.0) << text;
        std::fprintf(stderr, "[ bounds ] %s: %.2f s, %d requests\n", c.mode, seconds, server.requests() - before);
    }
}

// A reference whose every body is cut: the failed read is reported with
// its reason, never as an index that is not there.
TEST_F(RemoteFailure, ReferenceWhoseBodiesAreCutSaysItsReadFailed)
{
    MisbehavingServer server;
    testutil::TempDir dir("pel_fail");
    const std::string settings = "PELORATH_HTTP_TIMEOUT=0.5 PELORATH_HTTP_ATTEMPTS=2 PELORATH_HTTP_CONNECT_TIMEOUT=1";
    const std::string out = dir.file("out.bam"), log = dir.file("cut.log");
    EXPECT_NE(driver(settings, "-r " + shq(server.fileUrl("cutall", "ref.fa")) + " -i " +
                                   shq(kExamples + "sample.bam") + " --algo ReadWriter " + shq(out),
                     log),
              0);
    const std::string text = testutil::readFile(log);
    EXPECT_NE(text.find("Failed to read FASTA "), std::string::npos) << text;
    EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to find FASTA index file"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace

namespace {

// "https://HOST/…" as "https://USER:PASS@HOST/…".
std::string withCredentials(const std::string& url, const std::string& user, const std::string& pass)
{
    const size_t at = url.find("://") + 3;
    return url.substr(0, at) + user + ":" + pass + "@" + url.substr(at);
}

std::string readAllOf(const std::string& path)
{
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "r"));
    if (!h) return "<open failed>";
    std::string out;
    char buf[65536];
    int64_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return n < 0 ? "<read failed>" : out;
}

} // namespace

TEST_F(RemoteFailure, UrlCredentialsAreSentOverHttpsAndNeverShown)
{
    const std::string user = net("NET_BASIC_USER"), pass = net("NET_BASIC_PASS");
    ASSERT_FALSE(pass.empty());
    const std::string www = net("NET_WWW");
    const std::string tag = "uc" + std::to_string(::getpid()) + "_";
    std::vector<std::string> served;
    for (const char* name : {"sample.bam", "sample.bam.bai", "ref.fa", "ref.fa.fai"}) {
        std::filesystem::copy_file(kExamples + name, www + "/" + tag + name,
                                   std::filesystem::copy_options::overwrite_existing);
        served.push_back(www + "/" + tag + name);
    }
    const std::string https = withCredentials(net("NET_HTTPS_URL"), user, pass) + "/private/" + tag;
    const std::string http = withCredentials(net("NET_HTTP_URL"), user, pass) + "/private/" + tag;

    // The body equals the file, as curl -u fetches it.
    const std::string local = testutil::readFile(kExamples + "sample.bam");
    EXPECT_TRUE(readAllOf(https + "sample.bam") == local);
    if (testutil::haveTool("curl")) {
        const std::string curl = testutil::run("curl -sf --cacert " + shq(net("NET_CA_FILE")) + " -u " +
                                               shq(user + ":" + pass) + " " +
                                               shq(net("NET_HTTPS_URL") + "/private/" + tag + "sample.bam"));
        EXPECT_TRUE(curl == local);
    }
    // Without them the server refuses; over plain http we do.
    errno = 0;
    EXPECT_EQ(openIOHandle((net("NET_HTTPS_URL") + "/private/" + tag + "sample.bam").c_str(), "r"), nullptr);
    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(openIOHandle((http + "sample.bam").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    const std::string refusal = testing::internal::GetCapturedStderr();
    EXPECT_NE(refusal.find("over plain http"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find(pass), std::string::npos) << refusal;

    testutil::TempDir dir("pel_cred");
    const std::string ref = shq(https + "ref.fa"), in = shq(https + "sample.bam");
    struct {
        const char* name;
        std::string args;
        bool ok;
    } runs[] = {
        {"bam and vcf", "-t 4 -r " + ref + " -i " + in + " --algo ReadWriter " + shq(dir.file("out.bam")) +
                            " --algo Genotyper " + shq(dir.file("out.vcf.gz")), true},
        {"cram", "-t 4 -r " + ref + " -i " + in + " --algo ReadWriter " + shq(dir.file("out.cram")), true},
        {"plain http", "-t 4 -r " + shq(kExamples + "ref.fa") + " -i " + shq(http + "sample.bam") +
                           " --algo ReadWriter " + shq(dir.file("refused.bam")), false},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        const std::string log = dir.file(std::string(r.name) + ".log");
        int rc = 0;
        testutil::run(std::string(PEL_DRIVER_PATH) + " " + r.args + " >" + shq(log) + " 2>&1", &rc);
        const std::string text = testutil::readFile(log);
        EXPECT_EQ(rc == 0, r.ok) << text;
        EXPECT_NE(text.find(user + ":***@"), std::string::npos) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("refused.bam")));
    // Every file the runs wrote, as bytes and as the tools decode them.
    std::string decoded = testutil::run("samtools view -H " + shq(dir.file("out.bam")) + "; samtools view -H " +
                                        shq(dir.file("out.cram")) + "; zcat " + shq(dir.file("out.vcf.gz")));
    EXPECT_NE(decoded.find("@PG"), std::string::npos);
    EXPECT_NE(decoded.find("##PelorathCommandLine"), std::string::npos);
    EXPECT_NE(decoded.find(user + ":***@"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find(pass), std::string::npos);
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(testutil::readFile(e.path().string()).find(pass), std::string::npos) << e.path();
    }
    EXPECT_GE(files, 8); // three logs, BAM, CRAM and VCF with their indexes
    for (const std::string& f : served) ::unlink(f.c_str());
}

// A remote input whose TLS handshake fails: the run says why (the library's
// verification error), and every later "Not reading" line of that source
// carries the same reason.
TEST_F(RemoteFailure, TlsFailuresSayWhy)
{
    testutil::TempDir dir("pel_tls");
    const std::string www = net("NET_WWW");
    for (const char* f : {"sample.bam", "sample.bam.bai"})
        std::filesystem::copy_file(kExamples + f, www + "/tls_" + f, std::filesystem::copy_options::overwrite_existing);
    const std::string ca = "SSL_CERT_FILE=" + shq(net("NET_CA_FILE"));
    // An empty CA file trusts nobody; a CA of its own trusts another chain.
    const std::string otherCa = dir.file("other.pem");
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=Other -keyout " + shq(dir.file("other.key")) + " -out " + shq(otherCa) +
                           " 2>/dev/null")
                              .c_str()),
              0);
    struct {
        const char* what;
        std::string env, url, reason;
    } cases[] = {
        {"no CA given", "SSL_CERT_FILE=/dev/null SSL_CERT_DIR=/nonexistent", net("NET_HTTPS_URL"),
         "certificate verify failed: unable to get local issuer certificate"},
        {"an untrusted CA", "SSL_CERT_FILE=" + shq(otherCa) + " SSL_CERT_DIR=/nonexistent", net("NET_HTTPS_URL"),
         "certificate verify failed: unable to get local issuer certificate"},
        {"a wrong host name", ca, net("NET_HTTPS_WRONG_NAME_URL"), "certificate verify failed: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = dir.file("run.log"), out = dir.file("out.bam");
        const std::string settings = c.env + " PELORATH_HTTP_ATTEMPTS=1";
        EXPECT_NE(driver(settings, "-i " + shq(c.url + "/tls_sample.bam") + " --algo ReadWriter " + shq(out), log), 0);
        const std::string text = testutil::readFile(log);
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        for (size_t at = text.find("Not reading"); at != std::string::npos; at = text.find("Not reading", at + 1)) {
            const std::string line = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        }
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    for (const char* f : {"sample.bam", "sample.bam.bai"}) ::unlink((www + "/tls_" + f).c_str());
}
