// Credential discovery of both object stores: profile files, precedence of
// files, metadata service and environment, refresh when due, consistent
// copies under concurrent refresh, one refresh at a time. Metadata services
// are played by a scripted loopback server; nothing leaves loopback.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "TestUtil.h"
#include "base/Error.h"
#include "base/http/AWSCredentials.h"
#include "base/http/AliyunCredentials.h"
#include "base/http/LoopbackServer.h"

namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvScope {
public:
    ~EnvScope()
    {
        // An empty optional means the variable did not exist before, so it is removed again and
        // not set to an empty string.
        for (const auto& [name, old] : saved_) old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str());
    }
    void set(const std::string& name, const char* value)
    {
        // Only the first change of a name saves the old value. Saving again on a second change
        // would record the test's own value and restore that.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            // The value is copied at once because the pointer from getenv may not survive the
            // setenv below.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A metadata service: path -> body (404 for others), counting requests and
// how many were in flight at once.
class MetadataServer {
public:
    // Tests call this again for the same path to change what the running service answers, so it
    // takes the lock that the handler threads take.
    void serve(const std::string& path, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        docs_[path] = body;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    int gets() const { return gets_; }
    int maxInFlight() const { return maxInFlight_; }
    // This is a plain int that the handler threads read, so the tests change it only while no
    // request is running.
    int delayMs = 0;

private:
    void handle(testutil::Peer& peer)
    {
        std::string request;
        if (!peer.readRequest(&request)) return;
        const int now = ++inFlight_;
        // This raises the maximum without a lock. When another thread changes maxInFlight_ first,
        // the failed exchange reloads m and the loop tries again, ending once m is at least now.
        for (int m = maxInFlight_; now > m && !maxInFlight_.compare_exchange_weak(m, now);) {}
        ++gets_;
        // The delay lies between counting a request in and counting it out, so requests that
        // overlap are seen together.
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const size_t start = request.find(' ') + 1;
        // For "GET /a HTTP/1.1" start is 4 and the next blank is at 6, which gives "/a". The
        // leading slash is kept, as in the keys of docs_.
        const std::string path = request.substr(start, request.find(' ', start) - start);
        std::string body;
        bool found;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            found = docs_.count(path) != 0;
            if (found) body = docs_[path];
        }
        // The request is counted out before the answer is sent. Otherwise a client could receive
        // the answer and start its next request while this one still counted, and strictly serial
        // requests would show as two in flight.
        --inFlight_;
        // The handler reads one request per connection, so the answer announces that the
        // connection closes.
        peer.send(std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    std::mutex mutex_;
    std::map<std::string, std::string> docs_;
    std::atomic<int> gets_{0}, inFlight_{0}, maxInFlight_{0};
    // This must stay the last member. Its constructor starts accepting connections whose handler
    // uses the members above, and its destructor, which runs first, joins the handler threads
    // before those members go away.
    testutil::LoopbackServer server_{[this](testutil::Peer& p) { handle(p); }};
};

// The time is written in UTC with a closing Z, one of the two forms that parseExpiryTime reads.
std::string isoTime(std::time_t t)
{
    char buf[32];
    struct tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void setMtime(const std::string& path, std::time_t t)
{
    struct utimbuf times{t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Writes a file and gives it an mtime, replacing it whole (a reader never
// sees it half-written).
void replaceFile(const std::string& path, const std::string& text, std::time_t mtime)
{
    // The mtime is set on the new file before the rename. Setting it afterwards would let a reader
    // see the new text with the current time and record a wrong stamp.
    testutil::writeFile(path + ".new", text);
    setMtime(path + ".new", mtime);
    std::filesystem::rename(path + ".new", path);
}

// Each test gets an empty home directory and none of the variables that could bring in the keys of
// the machine it runs on. As env is declared after home, the variables are restored before the
// directory object is destroyed.
class CredentialsTest : public testing::Test {
protected:
    void SetUp() override
    {
        env.set("HOME", home.path().c_str());
        for (const char* v : {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID",
                              "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "ALI_PROFILE",
                              "http_proxy", "HTTP_PROXY"})
            env.set(v, nullptr);
        // A closed port: the search goes on at once.
        env.set("PELORATH_AWS_METADATA_ADDRESS", "127.0.0.1:9");
        env.set("PELORATH_ALIYUN_METADATA_ADDRESS", "127.0.0.1:9");
        std::filesystem::create_directories(home.file(".aws"));
        std::filesystem::create_directories(home.file(".aliyun"));
    }

    testutil::TempDir home{"pel_creds"};
    EnvScope env;
};

TEST(ProfileFile, LinesAndSections)
{
    const std::string token(5000, 't'); // session tokens outgrow any line buffer
    // A result of 0 means the section was read, even if it is absent and gives no pairs, and -1
    // means failure. A bad line inside the wanted section stops the reading but leaves the pairs
    // found before it, while bad lines in other sections do no harm.
    struct {
        const char* name;
        std::string text;
        std::string section;
        int result;
        std::map<std::string, std::string> pairs;
    } cases[] = {
        {"separators", "[s]\na=1\nb = 2\nc: 3\nd :4\ne\t=\t5 6 \n", "s", 0,
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5 6"}}},
        {"continuation of an empty value", "[s]\nk =\n  sub = x\n  more\nj=1\n", "s", 0,
         {{"k", "\nsub = x\nmore"}, {"j", "1"}}},
        {"comments, blank lines, other sections", "# c\n[other]\nno pair here\n\n[s]\n; x\nk=v\n[t]\nk=w\n", "s", 0,
         {{"k", "v"}}},
        {"a line without a pair inside the section", "[s]\nk=v\nnot a pair\nl=w\n", "s", -1, {{"k", "v"}}},
        {"header with blanks, case-sensitive names", "[ s ]\nk=v\n[S]\nk=w\n", "s", 0, {{"k", "v"}}},
        {"'[' without ']' is no header", "[s]\n[k=v\n", "s", 0, {{"[k", "v"}}},
        {"section absent", "[t]\nk=v\n", "s", 0, {}},
        {"long line read whole", "[s]\naws_session_token = " + token + "\r\n", "s", 0,
         {{"aws_session_token", token}}},
        {"repeated key replaces", "[s]\nk=1\nk=2\n", "s", 0, {{"k", "2"}}},
    };
    testutil::TempDir dir("pel_profile");
    for (const auto& c : cases) {
        testutil::writeFile(dir.file("f"), c.text);
        std::map<std::string, std::string> out;
        // Without a stamp there is no recorded change time to compare with, so each rewritten file
        // is read.
        EXPECT_EQ(loadProfileFile(dir.file("f"), c.section, out, nullptr), c.result) << c.name;
        EXPECT_EQ(out, c.pairs) << c.name;
    }
    std::map<std::string, std::string> out;
    EXPECT_EQ(loadProfileFile(dir.file("missing"), "s", out, nullptr), -1);
}

TEST(ProfileFile, ReadAgainOnlyWhenDue)
{
    testutil::TempDir dir("pel_profile");
    const std::string f = dir.file("credentials");
    const std::time_t now = std::time(nullptr);
    replaceFile(f, "[s]\nk=1\n", now - 1000);
    int64_t stamp = 0;
    std::map<std::string, std::string> out;
    ASSERT_EQ(loadProfileFile(f, "s", out, &stamp), 0);
    // The stamp is the file's own change time and not the time of reading.
    EXPECT_EQ(stamp, now - 1000);
    // Unchanged file: not read.
    EXPECT_EQ(loadProfileFile(f, "s", out, &stamp), 1);
    // Changed, and more than 300 s after the recorded change: read.
    replaceFile(f, "[s]\nk=2\n", now - 900);
    ASSERT_EQ(loadProfileFile(f, "s", out, &stamp), 0);
    EXPECT_EQ(out["k"], "2");
    // Within 300 s of the recorded change: not even looked at.
    stamp = now - 100;
    replaceFile(f, "[s]\nk=3\n", now);
    // The stamp is only 100 s old, so the call returns 1 and out keeps "2" although the file now
    // holds 3.
    EXPECT_EQ(loadProfileFile(f, "s", out, &stamp), 1);
    EXPECT_EQ(out["k"], "2");
}

TEST(ExpiryTime, BothForms)
{
    // Both forms are read as UTC: 19860 days of 86400 s plus 54594 s for 15:09:54 make 1715958594.
    EXPECT_EQ(parseExpiryTime("20240517T150954Z"), 1715958594);
    EXPECT_EQ(parseExpiryTime("2024-05-17T15:09:54Z"), 1715958594);
    // A date without a time and text after the Z are both refused, so the form has to fit the
    // whole string.
    for (const char* bad : {"", "2024-05-17", "2024-05-17T15:09:54Zjunk", "soon"})
        EXPECT_EQ(parseExpiryTime(bad), -1) << bad;
}

// Keys are taken as a set: when the environment or the credentials file supplies them without a
// token, a token from a lower source is dropped and not mixed in. The region is looked up
// separately, from AWS_DEFAULT_REGION, then the config file, then us-east-1. A file named by a
// variable must load, while a broken file in the home directory is passed over.
TEST_F(CredentialsTest, AwsSourcesInPrecedence)
{
    struct {
        const char* name;
        std::string config, credentials;
        std::map<std::string, const char*> vars;
        std::string id, secret, token, region; // or the error text in id
    } cases[] = {
        {"config file alone", "[default]\naws_access_key_id=C\naws_secret_access_key=CS\nregion=eu-west-3\n", "", {},
         "C", "CS", "", "eu-west-3"},
        {"keys from the credentials file, region from the config file",
         "[default]\naws_access_key_id=C\naws_secret_access_key=CS\nregion=eu-west-3\n",
         "[default]\naws_access_key_id=K\naws_secret_access_key=KS\n", {}, "K", "KS", "", "eu-west-3"},
        {"a credentials section without token clears the config's",
         "[default]\naws_session_token=CT\n", "[default]\naws_access_key_id=K\naws_secret_access_key=KS\n", {}, "K",
         "KS", "", "us-east-1"},
        {"AWS_PROFILE picks both sections", "[default]\nregion=x\n[profile dev]\nregion=ap-south-1\n",
         "[default]\naws_access_key_id=K\naws_secret_access_key=KS\n[dev]\naws_access_key_id=D\n"
         "aws_secret_access_key=DS\naws_session_token=DT\n",
         {{"AWS_PROFILE", "dev"}}, "D", "DS", "DT", "ap-south-1"},
        {"environment wins", "", "[default]\naws_access_key_id=K\naws_secret_access_key=KS\naws_session_token=T\n",
         {{"AWS_ACCESS_KEY_ID", "E"}, {"AWS_SECRET_ACCESS_KEY", "ES"}, {"AWS_DEFAULT_REGION", "sa-east-1"}}, "E",
         "ES", "", "sa-east-1"},
        {"environment token", "", "",
         {{"AWS_ACCESS_KEY_ID", "E"}, {"AWS_SECRET_ACCESS_KEY", "ES"}, {"AWS_SESSION_TOKEN", "ET"}}, "E", "ES", "ET",
         "us-east-1"},
        {"key id without secret", "", "[default]\naws_access_key_id=K\naws_secret_access_key=KS\n",
         {{"AWS_ACCESS_KEY_ID", "E"}},
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set", "", "", ""},
        {"secret without key id", "", "", {{"AWS_SECRET_ACCESS_KEY", "ES"}},
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set", "", "", ""},
        {"nothing anywhere", "[default]\nregion=eu-west-1\n", "", {}, "No aws credential configured", "", "", ""},
        {"named config file missing", "", "", {{"AWS_CONFIG_FILE", "/nonexistent/config"}},
         "Failed to load from AWS_CONFIG_FILE /nonexistent/config", "", "", ""},
        {"named credentials file missing", "", "", {{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/creds"}},
         "Failed to load from AWS_SHARED_CREDENTIALS_FILE /nonexistent/creds", "", "", ""},
        {"a broken home file is skipped", "[default]\nbroken\n", "[default]\naws_access_key_id=K\n"
         "aws_secret_access_key=KS\n", {}, "K", "KS", "", "us-east-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scope ends with each round, so the variables of one case do not reach the next.
        EnvScope local;
        for (const auto& [name, value] : c.vars) local.set(name, value);
        // Files left by the previous case are removed first; removing one that does not exist is
        // no error.
        std::filesystem::remove(home.file(".aws/config"));
        std::filesystem::remove(home.file(".aws/credentials"));
        if (!c.config.empty()) testutil::writeFile(home.file(".aws/config"), c.config);
        if (!c.credentials.empty()) testutil::writeFile(home.file(".aws/credentials"), c.credentials);
        try {
            // The whole search runs in the constructor, which throws when it finds no usable keys.
            AWSCredentials record(-1, nullptr);
            const AwsKeys k = record.keys();
            EXPECT_EQ(k.accessKeyId, c.id);
            EXPECT_EQ(k.secretAccessKey, c.secret);
            EXPECT_EQ(k.sessionToken, c.token);
            EXPECT_EQ(k.region, c.region);
        } catch (const RuntimeError& e) {
            // The id column holds the expected error text for failing cases. If such a case
            // succeeded, the comparison of accessKeyId above would fail, so both outcomes are
            // checked.
            EXPECT_EQ(e.what(), c.id);
        }
    }
}

// Signers on many threads copy the keys while the credentials file changes:
// every copy is one whole pair, and the new pair arrives.
TEST_F(CredentialsTest, AwsKeysRefreshedFromTheFileAndCopiedWhole)
{
    const std::string f = home.file(".aws/credentials");
    const std::time_t now = std::time(nullptr);
    // The change times lie far in the past because a file is looked at again only when more than
    // 300 s have passed since the recorded change.
    replaceFile(f, "[default]\naws_access_key_id=K1\naws_secret_access_key=S1\n", now - 1000);
    AWSCredentials record(-1, nullptr);
    EXPECT_EQ(record.credentialsSource(), f);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> signers;
    for (int t = 0; t < 8; ++t)
        signers.emplace_back([&] {
            while (!stop) {
                const AwsKeys k = record.current();
                // Key and secret share their number, so K2 must come with S2. A copy made halfway
                // through a refresh, such as K2 with S1, is counted as mixed.
                if ('S' + k.accessKeyId.substr(1) != k.secretAccessKey) ++mixed;
            }
        });
    for (int i = 2; i <= 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string n = std::to_string(i);
        // The change times run from now - 980 to now - 940, so each version differs from the one
        // before and is still old enough to be read.
        replaceFile(f, "[default]\naws_access_key_id=K" + n + "\naws_secret_access_key=S" + n + "\n",
                    now - 1000 + 10 * i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : signers) t.join();
    EXPECT_EQ(mixed, 0);
    // current() checks the file itself, so the last pair arrives even if no signer thread had
    // picked it up.
    EXPECT_EQ(record.current().accessKeyId, "K6");
    EXPECT_EQ(record.stamp(), now - 940);

    // Environment keys win at construction and stay until the credentials
    // file changes.
    EnvScope local;
    local.set("AWS_ACCESS_KEY_ID", "E");
    local.set("AWS_SECRET_ACCESS_KEY", "ES");
    AWSCredentials fromEnv(-1, nullptr);
    EXPECT_EQ(fromEnv.current().accessKeyId, "E");
    replaceFile(f, "[default]\naws_access_key_id=K8\naws_secret_access_key=S8\n", now - 400);
    // The variables are still set, but the changed file now replaces the keys taken from them.
    EXPECT_EQ(fromEnv.current().accessKeyId, "K8");
}

TEST_F(CredentialsTest, AwsInstanceMetadata)
{
    MetadataServer meta;
    env.set("PELORATH_AWS_METADATA_ADDRESS", meta.address().c_str());
    const std::string role = "/latest/meta-data/iam/security-credentials/";
    const std::time_t now = std::time(nullptr);
    // The secret and the token are built from the id, so M1 must come with SM1 and TM1. The number
    // in "Count" is there to show that members that are not strings do not upset the reading.
    const auto doc = [](const std::string& code, const std::string& id, const std::string& expiry) {
        return "{\"Code\": \"" + code + "\", \"AccessKeyId\": \"" + id + "\", \"SecretAccessKey\": \"S" + id +
               "\", \"Token\": \"T" + id + "\", \"Expiration\": \"" + expiry + "\", \"Count\": 3}";
    };
    // The keys take two requests: the first path answers with the role name, and that name
    // appended to the path gives the document. The region comes from the zone by dropping its last
    // letter, eu-central-1b to eu-central-1.
    meta.serve(role, "r1");
    meta.serve(role + "r1", doc("Success", "M1", isoTime(now + 3600)));
    meta.serve("/latest/meta-data/placement/availability-zone", "eu-central-1b");

    AWSCredentials record(-1, nullptr);
    AwsKeys k = record.keys();
    EXPECT_EQ(k.accessKeyId, "M1");
    EXPECT_EQ(k.secretAccessKey, "SM1");
    EXPECT_EQ(k.sessionToken, "TM1");
    EXPECT_EQ(k.region, "eu-central-1");
    // A dot takes the place of a file path when the keys came from the metadata service.
    EXPECT_EQ(record.credentialsSource(), ".");
    // For these keys the stamp is the time they expire, whereas for keys from a file it is the
    // time the file changed.
    EXPECT_EQ(record.stamp(), now + 3600);
    // Valid for an hour: not asked again.
    const int asked = meta.gets();
    EXPECT_EQ(record.current().accessKeyId, "M1");
    EXPECT_EQ(meta.gets(), asked);

    // Keys that expire within five minutes are fetched at the next signature.
    meta.serve(role + "r1", doc("Success", "M2", isoTime(now + 100)));
    AWSCredentials soon(-1, nullptr);
    // The document changes after construction, so M3 can only come from a new request made by
    // current().
    meta.serve(role + "r1", doc("Success", "M3", isoTime(now + 100)));
    EXPECT_EQ(soon.current().accessKeyId, "M3");

    // Due refreshes from many threads: one at a time.
    meta.delayMs = 30;
    std::vector<std::thread> threads;
    // The delay makes each request last 30 ms, so refreshes that were not serialized would
    // overlap. The maximum covers the server's whole life, so the earlier requests must not have
    // overlapped either.
    for (int t = 0; t < 6; ++t) threads.emplace_back([&] { soon.refresh(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(meta.maxInFlight(), 1);
    meta.delayMs = 0;

    // A failed refresh keeps the keys; a document that is not "Success" gives none.
    meta.serve(role + "r1", doc("Failure", "M4", isoTime(now + 3600)));
    EXPECT_FALSE(soon.refresh());
    // The keys are still due, so current() tries again, fails again and returns M3.
    EXPECT_EQ(soon.current().accessKeyId, "M3");
    // A new record has no earlier keys to fall back on, so the same rejected document makes
    // construction fail.
    EXPECT_THROW(AWSCredentials(-1, nullptr), RuntimeError);
    // Without an expiry the keys are due again at every signature.
    meta.serve(role + "r1", doc("Success", "M5", "not a time"));
    // An expiry that cannot be parsed does not reject the document: M5 is accepted, and M6
    // replaces it at the next call.
    AWSCredentials noExpiry(-1, nullptr);
    meta.serve(role + "r1", doc("Success", "M6", "not a time"));
    EXPECT_EQ(noExpiry.current().accessKeyId, "M6");
}

// The profiles argument is pasted in as JSON, so callers pass finished objects joined by commas.
std::string aliyunConfig(const std::string& current, const std::string& profiles)
{
    return "{\"current\": \"" + current + "\", \"profiles\": [" + profiles + "]}";
}

TEST_F(CredentialsTest, AliyunModes)
{
    const std::string ak = R"({"name": "ak", "mode": "AK", "access_key_id": "A", "access_key_secret": "AS"})";
    const std::string sts = R"({"name": "sts", "mode": "StsToken", "access_key_id": "B", "access_key_secret": "BS",
                                "sts_token": "BT", "region_id": "cn-shanghai", "extra": 7})";
    // The profile comes from ALI_PROFILE if that is set and otherwise from "current" in the file.
    // A missing profile, a missing file and text that is not JSON all lead to role mode, which
    // finds no service at the closed port. An unknown mode is an error of its own.
    struct {
        const char* name;
        std::string config; // empty: no file
        const char* profileVar;
        std::string id, secret, token, region; // or the error text in id
    } cases[] = {
        {"AK without region", aliyunConfig("ak", ak + "," + sts), nullptr, "A", "AS", "", "cn-hangzhou"},
        {"StsToken by ALI_PROFILE", aliyunConfig("ak", ak + "," + sts), "sts", "B", "BS", "BT", "cn-shanghai"},
        {"a profile the file lacks: role mode, no service", aliyunConfig("ak", ak), "nope",
         "No aliyun credential configured", "", "", ""},
        {"no config file, no service", "", nullptr, "No aliyun credential configured", "", "", ""},
        {"unknown mode", aliyunConfig("x", R"({"name": "x", "mode": "RsaKeyPair"})"), nullptr,
         "Unsupported auth mode RsaKeyPair", "", "", ""},
        {"AK without secret", aliyunConfig("x", R"({"name": "x", "mode": "AK", "access_key_id": "A"})"), nullptr,
         "No aliyun credential configured", "", "", ""},
        {"not JSON: role mode", "{\"current\": ", nullptr, "No aliyun credential configured", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvScope local;
        // A null profileVar removes the variable, which leaves the choice to "current".
        local.set("ALI_PROFILE", c.profileVar);
        std::filesystem::remove(home.file(".aliyun/config.json"));
        if (!c.config.empty()) testutil::writeFile(home.file(".aliyun/config.json"), c.config);
        try {
            AliyunCredentials record(-1, nullptr);
            const AliyunKeys k = record.keys();
            EXPECT_EQ(k.accessKeyId, c.id);
            EXPECT_EQ(k.accessKeySecret, c.secret);
            EXPECT_EQ(k.securityToken, c.token);
            EXPECT_EQ(k.region, c.region);
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.id);
        }
    }
}

TEST_F(CredentialsTest, AliyunRefreshFromTheConfigFile)
{
    const std::string f = home.file(".aliyun/config.json");
    const std::time_t now = std::time(nullptr);
    // Only the mode and the id vary between the versions. The secret is "S" and the id, so a whole
    // new pair can be recognized.
    const auto profile = [](const std::string& mode, const std::string& id) {
        return aliyunConfig("p", R"({"name": "p", "mode": ")" + mode + R"(", "access_key_id": ")" + id +
                                     R"(", "access_key_secret": "S)" + id + R"(", "region_id": "cn-beijing"})");
    };
    replaceFile(f, profile("AK", "A1"), now - 1000);
    AliyunCredentials record(-1, nullptr);
    EXPECT_EQ(record.configPath(), f);
    EXPECT_EQ(record.current().accessKeyId, "A1");
    // As with the AWS files, the change times differ and are more than 300 s old, so the new
    // version is due. A change from AK to StsToken is accepted during a refresh.
    replaceFile(f, profile("StsToken", "A2"), now - 900);
    const AliyunKeys k = record.current();
    EXPECT_EQ(k.accessKeyId, "A2");
    EXPECT_EQ(k.accessKeySecret, "SA2");
    EXPECT_EQ(k.region, "cn-beijing");
    // Edited to another mode: refresh fails, the keys stay.
    replaceFile(f, profile("EcsRamRole", "A3"), now - 800);
    // EcsRamRole takes its keys from the service and not from the file, so the A3 written there is
    // not used.
    EXPECT_FALSE(record.refresh());
    EXPECT_EQ(record.current().accessKeyId, "A2");
}

TEST_F(CredentialsTest, AliyunRamRole)
{
    MetadataServer meta;
    env.set("PELORATH_ALIYUN_METADATA_ADDRESS", meta.address().c_str());
    const std::string path = "/latest/meta-data/ram/security-credentials/";
    // An empty expiry leaves the member out altogether. The secret and token have other names here
    // than in the AWS document.
    const auto doc = [](const std::string& code, const std::string& id, const std::string& expiry) {
        return "{\"Code\": \"" + code + "\", \"AccessKeyId\": \"" + id + "\", \"AccessKeySecret\": \"S" + id +
               "\", \"SecurityToken\": \"T" + id + "\"" + (expiry.empty() ? "" : ", \"Expiration\": \"" + expiry + "\"") +
               "}";
    };
    // The role named in the config; region from it, internal endpoint.
    testutil::writeFile(home.file(".aliyun/config.json"),
                        aliyunConfig("p", R"({"name": "p", "mode": "EcsRamRole", "ram_role_name": "role1",
                                              "region_id": "cn-beijing"})"));
    // The path that lists roles is not served yet, so success shows that the role name came from
    // the config file.
    meta.serve(path + "role1", doc("Success", "R1", isoTime(std::time(nullptr) + 3600)));
    AliyunCredentials named(-1, nullptr);
    EXPECT_EQ(named.keys().accessKeyId, "R1");
    EXPECT_EQ(named.keys().securityToken, "TR1");
    // Role keys get a region ending in "-internal", and through it the signed host below becomes
    // the internal one.
    EXPECT_EQ(named.keys().region, "cn-beijing-internal");
    HTTPRequest r;
    r.method = "GET";
    r.host = "bucket";
    r.path = "/k";
    // The service and the region are joined by a dash here, where signAwsV4 uses a dot.
    signOss(r, "oss", named.keys().region, named.keys(), std::time(nullptr), ".aliyuncs.com");
    EXPECT_EQ(r.host, "bucket.oss-cn-beijing-internal.aliyuncs.com");

    // No config: the role the service names, the region it gives.
    std::filesystem::remove(home.file(".aliyun/config.json"));
    // With the config file gone, both the role name and the region have to come from the service.
    meta.serve(path, "role2");
    meta.serve("/latest/meta-data/region-id", "cn-shenzhen");
    meta.serve(path + "role2", doc("Success", "R2", ""));
    AliyunCredentials found(-1, nullptr);
    EXPECT_EQ(found.keys().accessKeyId, "R2");
    EXPECT_EQ(found.keys().region, "cn-shenzhen-internal");
    // Without an expiry: fetched again at the next signature.
    meta.serve(path + "role2", doc("Success", "R3", ""));
    EXPECT_EQ(found.current().accessKeyId, "R3");
    // "Code" other than "Success": rejected.
    meta.serve(path + "role2", doc("Failure", "R4", ""));
    EXPECT_FALSE(found.refresh());
    // The rejected document leaves R3 in place, while the new record below has nothing to keep and
    // throws.
    EXPECT_EQ(found.current().accessKeyId, "R3");
    EXPECT_THROW(AliyunCredentials(-1, nullptr), RuntimeError);
}

} // namespace
