// The remote file against a scripted server on loopback, which plays what
// real servers rarely do on request: short or misplaced ranges, bodies cut
// by a dying connection, HEAD answers without a length, failing statuses.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/http/LoopbackServer.h"
#include "base/http/UrlCredentials.h"
#include "readdata/io/HTTPFile.h"
#include "base/Error.h"
#include "readdata/io/IOHandle.h"

using testutil::LoopbackServer;
using testutil::Peer;

namespace {

// The remote reader fetches at least this much per request, so most expected ranges below start
// and end on multiples of it.
constexpr int64_t kMiB = 1 << 20;

// (method, Range value or "", index of this GET among all GETs) -> raw
// answer; an empty answer drops the connection, one that starts with a NUL
// byte is sent without that byte and then the connection is dropped.
using Responder = std::function<std::string(const std::string&, const std::string&, int)>;

// Answers each request through the responder and records it for the test to inspect. One responder
// decides the whole behaviour of a server, so a test states its misbehaviour in one place and then
// checks the log for what the client asked.
class MockServer {
public:
    explicit MockServer(Responder respond) : respond_(std::move(respond)) {}

    std::string url(const std::string& path = "/obj") const { return server_.url(path); }
    // "HEAD" or "GET bytes=a-b", in arrival order.
    std::vector<std::string> log()
    {
        // Hands out a copy made under the lock, so the test can walk the list while a connection
        // is still being served.
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    int connections() const { return server_.connections(); }

private:
    void serve(Peer& peer)
    {
        std::string request;
        // One connection may carry many requests, so the loop goes on until the client closes it
        // or the reply below asks for a drop.
        while (peer.readRequest(&request)) {
            const std::string method = request.substr(0, request.find(' '));
            std::string range;
            const size_t at = request.find("\r\nRange: ");
            // The searched text is nine characters long, so the value starts at `at + 9` and runs
            // to the next line end, giving for example "bytes=0-99". The leading line break keeps
            // the search from matching the tail of a longer header name.
            if (at != std::string::npos) range = request.substr(at + 9, request.find("\r\n", at + 9) - at - 9);
            int get = 0;
            {
                // The log entry and the GET index are taken under one lock, so index n belongs to
                // the n-th GET entry of the log. The lock is released before the responder runs,
                // which may be slow or take a lock of its own.
                std::lock_guard<std::mutex> lock(mutex_);
                log_.push_back(method == "GET" ? "GET " + range : method);
                if (method == "GET") get = gets_++;
            }
            const std::string reply = respond_(method, range, get);
            // This test has to come before the NUL test: indexing an empty string at 0 also yields
            // a NUL, and the `substr(1)` there would then throw.
            if (reply.empty()) return;
            if (reply[0] == '\0') {
                peer.send(reply.substr(1));
                return;
            }
            peer.send(reply);
        }
    }

    Responder respond_;
    std::mutex mutex_;
    std::vector<std::string> log_;
    int gets_ = 0;
    // Declared last, so the responder, mutex and log exist before the server can call serve, and
    // the server is destroyed before they are.
    LoopbackServer server_{[this](Peer& p) { serve(p); }};
};

// The length header is computed from the body, so it agrees with it unless a test cuts the result
// afterwards. `head` is either empty or whole header lines, each with its own line end.
std::string answer(int status, const std::string& head, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Announces the object's length but sends no body, as a HEAD answer must. A body here would be
// taken for the start of the next answer on the same connection.
std::string headAnswer(const std::string& object, const std::string& extra = "")
{
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(object.size()) + "\r\n\r\n";
}

// The correct 206 for a "bytes=a-b" value.
std::string rangeAnswer(const std::string& object, const std::string& range)
{
    // "bytes=" takes six characters and stoll stops at the dash, so "bytes=0-99" gives 0. The last
    // position is inclusive and is clipped to the object: for an object of 10 bytes the same
    // request ends at 9 and is labelled "bytes 0-9/10".
    const int64_t first = std::stoll(range.substr(6));
    const int64_t last = std::min<int64_t>(std::stoll(range.substr(range.find('-') + 1)), object.size() - 1);
    return answer(206,
                  "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                      std::to_string(object.size()) + "\r\n",
                  object.substr(first, last - first + 1));
}

// A server that serves the object correctly.
Responder serving(const std::string& object, const std::string& headExtra = "")
{
    // Captures copies, because callers pass temporaries such as "x" that are gone before the first
    // request arrives.
    return [object, headExtra](const std::string& method, const std::string& range, int) {
        return method == "HEAD" ? headAnswer(object, headExtra) : rangeAnswer(object, range);
    };
}

// The seed is fixed, so a failure can be repeated. Varied bytes matter: with a constant fill, a
// range taken from the wrong offset would still compare equal.
std::string randomBytes(size_t n)
{
    std::mt19937 gen(29);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// A private client with short time-outs and no proxy.
HTTPClient& testClient()
{
    // Built once on first use and shared by the tests that call this. It is never deleted, so no
    // destructor runs for it at program exit.
    static HTTPClient* client = [] {
        auto* c = new HTTPClient;
        c->timeouts = {2000, 2000};
        const char* vars[] = {"http_proxy", "HTTP_PROXY"};
        // The values are copied because a pointer from getenv may not survive a change of the
        // environment. `had` is kept apart from the text, so a variable that was set but empty is
        // put back as empty instead of being removed.
        std::string saved[2];
        bool had[2];
        for (int i = 0; i < 2; ++i) {
            const char* v = std::getenv(vars[i]);
            had[i] = v != nullptr;
            if (v) saved[i] = v;
            unsetenv(vars[i]);
        }
        // Has to run while the proxy variables are absent, or requests to the loopback server
        // could be routed through a proxy. They are restored right after it for the rest of the
        // process.
        c->init();
        for (int i = 0; i < 2; ++i)
            if (had[i]) setenv(vars[i], saved[i].c_str(), 1);
        return c;
    }();
    return *client;
}

// Does not check the outcome: a failed open still yields an object, and the caller reads the
// reason from error().
std::unique_ptr<HTTPFile> openFile(const std::string& url, const char* mode = "r")
{
    return std::make_unique<HTTPFile>(url.c_str(), mode, &testClient(), &HTTPFile::plainAuth());
}

// Keeps the delivered bytes together with the way the reading ended, so a test can tell a complete
// object from one cut short by an error.
struct ReadResult {
    std::string data;
    int64_t last; // the final read's result: 0 at the end, -1 on error
};

// Reads until a result of 0 or less and leaves that result in `last`. Bytes delivered before an
// error stay in `data`.
ReadResult readAll(IOHandle* h, size_t chunk = 65536)
{
    ReadResult r{"", 0};
    std::string buf(chunk, '\0');
    while ((r.last = h->read(buf.data(), chunk)) > 0) r.data.append(buf, 0, static_cast<size_t>(r.last));
    return r;
}

// Spells a request the way the server log does, with both ends inclusive: rangeOf(0, 99) asks for
// 100 bytes.
std::string rangeOf(int64_t first, int64_t last)
{
    return "GET bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

TEST(HTTPFile, ReadsWholeObjectInBufferSizedRanges)
{
    // 2621447 bytes, two and a half ranges and seven more, so the third request has to stop at
    // 2621446 instead of at a range boundary.
    const std::string object = randomBytes(5 * kMiB / 2 + 7);
    const int64_t end = static_cast<int64_t>(object.size()) - 1;
    struct {
        size_t bufferSize; // 0: leave the default
        // A buffer of 4096 gives the same requests as the default, which shows the floor of 1 MiB
        // per range. A buffer of 8 MiB exceeds the object, so a single request covers it and ends
        // at its last byte.
        std::vector<std::string> gets;
    } cases[] = {
        {0, {rangeOf(0, kMiB - 1), rangeOf(kMiB, 2 * kMiB - 1), rangeOf(2 * kMiB, end)}},
        {4096, {rangeOf(0, kMiB - 1), rangeOf(kMiB, 2 * kMiB - 1), rangeOf(2 * kMiB, end)}},
        {8 * kMiB, {rangeOf(0, end)}},
    };
    for (const auto& c : cases) {
        MockServer server(serving(object));
        auto f = openFile(server.url());
        ASSERT_EQ(f->error(), 0);
        EXPECT_EQ(f->size(), static_cast<int64_t>(object.size()));
        if (c.bufferSize) {
            // Set between the open and the first read, so that the first GET is already sized by
            // it.
            ASSERT_EQ(f->setBufferSize(c.bufferSize), 0);
        }
        const ReadResult r = readAll(f.get());
        EXPECT_EQ(r.last, 0);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(r.data == object) << c.bufferSize;
        // Exactly one HEAD comes first. Since the whole log is compared, a repeated or superfluous
        // request fails the test as well.
        std::vector<std::string> expected{"HEAD"};
        expected.insert(expected.end(), c.gets.begin(), c.gets.end());
        EXPECT_EQ(server.log(), expected) << c.bufferSize;
        EXPECT_EQ(f->close(), 0);
    }
}

TEST(HTTPFile, OpenOutcomes)
{
    const std::string object = "0123456789";
    const auto failing = [](int status) {
        return Responder([status](const std::string&, const std::string&, int) { return answer(status, "", "no"); });
    };
    // A HEAD without a length learns the size from a one-byte range.
    const auto noLength = [&](const std::string& probeAnswer) {
        // The probe answer is captured by copy, since the reference ends with the call that builds
        // this responder.
        return Responder([probeAnswer](const std::string& method, const std::string&, int) {
            return method == "HEAD" ? std::string("HTTP/1.1 200 OK\r\n\r\n") : probeAnswer;
        });
    };
    struct {
        const char* name;
        Responder respond;
        const char* mode;
        int error;
        int64_t size;
        int heads;
    } cases[] = {
        {"served", serving(object), "r", 0, 10, 1},
        {"query mode", serving(object), "q", 0, 10, 1},
        {"404", failing(404), "r", ENOENT, -1, 3},
        {"403", failing(403), "r", EACCES, -1, 3},
        {"500", failing(500), "r", EIO, -1, 3},
        {"write mode", serving(object), "w", EROFS, -1, 0},
        {"no length, 206 probe", noLength(answer(206, "Content-Range: bytes 0-0/10\r\n", "0")), "r", 0, 10, 1},
        {"no length, empty object", noLength(answer(416, "Content-Range: bytes */0\r\n", "")), "r", 0, 0, 1},
        {"no length, 200 probe", noLength(answer(200, "", "")), "r", EIO, -1, 1},
        {"no length, bad range", noLength(answer(206, "Content-Range: bytes 0-0/*\r\n", "0")), "r", EIO, -1, 1},
    };
    for (const auto& c : cases) {
        MockServer server(c.respond);
        // Cleared so that the code left by an earlier case cannot pass for this one's.
        errno = 0;
        auto f = openFile(server.url(), c.mode);
        EXPECT_EQ(f->error(), c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(errno, c.error) << c.name;
        } else {
            // Checked for successful opens alone, so the -1 in the failing rows is a mere filler.
            EXPECT_EQ(f->size(), c.size) << c.name;
        }
        int heads = 0;
        // The comparison adds 0 or 1, which leaves the GET of the one-byte probe out of the count.
        for (const std::string& line : server.log()) heads += line == "HEAD";
        EXPECT_EQ(heads, c.heads) << c.name;
    }
}

TEST(HTTPFile, UnsafeUrlIsRefusedBeforeAnyRequest)
{
    MockServer server(serving("x"));
    // A space, a line break that would smuggle in a header line, and the DEL control character.
    // Each would be copied into the request line if it were let through.
    for (const std::string tail : {"/a b", "/a\r\nX-Injected: 1", "/a\x7f"}) {
        auto f = openFile(server.url(tail));
        EXPECT_EQ(f->error(), EINVAL) << tail;
    }
    // Counts connections instead of requests, so even a socket opened and closed again without a
    // word would show.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HTTPFile, ModificationTimeForms)
{
    const int64_t kTime = 784111777; // 1994-11-06 08:49:37 UTC
    // The same instant in three notations: comma and spaces, full weekday name with dashes, and
    // the C library's asctime form, whose one-digit day is padded with a space. Text in another
    // form, or none at all, gives -1.
    struct {
        const char* text;
        int64_t mtime;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kTime},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", kTime},
        {"Sun Nov  6 08:49:37 1994", kTime},
        {"06/11/1994", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(HTTPFile::parseHttpDate(c.text), c.mtime) << c.text;

    // The same parser is now reached through a HEAD answer. Without the header the object opens
    // normally and its time is -1.
    MockServer dated(serving("abc", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    EXPECT_EQ(openFile(dated.url())->mtime(), kTime);
    MockServer undated(serving("abc"));
    EXPECT_EQ(openFile(undated.url())->mtime(), -1);
}

// Every answer that does not hold exactly the asked range fails the read
// after three attempts; none may end the data early.
TEST(HTTPFile, WrongRangeAnswersFailInsteadOfShorteningTheFile)
{
    // One and a half ranges, 1572864 bytes. The first range is served correctly and the bad
    // answers hit the second, 1048576 to 1572863, so a premature end would look like a file of
    // exactly 1 MiB.
    const std::string object = randomBytes(3 * kMiB / 2);
    const std::string size = std::to_string(object.size());
    const std::string second = "bytes " + std::to_string(kMiB) + "-" + std::to_string(object.size() - 1);
    using Bad = std::function<std::string(const std::string& range)>;
    struct {
        const char* name;
        Bad bad;
        bool recovers; // only the first attempt of the second range fails
    } cases[] = {
        {"short part", [&](const std::string&) {
             // Header and body agree on 100 bytes from the right offset, so nothing but a
             // comparison with the asked range reveals the shortage.
             return answer(206, "Content-Range: bytes 1048576-1048675/" + size + "\r\n", object.substr(kMiB, 100));
         }, false},
        {"empty part", [&](const std::string&) { return answer(206, "Content-Range: " + second + "/" + size + "\r\n", ""); }, false},
        {"empty 200", [&](const std::string&) { return answer(200, "", ""); }, false},
        {"other range", [&](const std::string&) {
             // The length is right, 524288 bytes, but they come from the start of the object. A
             // check of the length alone would let wrong data through.
             return answer(206, "Content-Range: bytes 0-" + std::to_string(object.size() - kMiB - 1) + "/" + size + "\r\n",
                           object.substr(0, object.size() - kMiB));
         }, false},
        {"object changed size", [&](const std::string&) {
             // The extra digit turns the total of 1572864 into 15728640, as if the object had been
             // replaced after the HEAD.
             return answer(206, "Content-Range: " + second + "/" + size + "0\r\n", object.substr(kMiB));
         }, false},
        {"no content-range", [&](const std::string&) { return answer(206, "", object.substr(kMiB)); }, false},
        {"server error", [&](const std::string&) { return answer(500, "", "oops"); }, false},
        {"body cut by a dying connection", [&](const std::string& range) {
             const std::string full = rangeAnswer(object, range);
             // The length header still promises the full 524288 bytes, but 1000 fewer follow
             // before the connection drops. The leading NUL is the mark that asks the server for
             // that drop.
             return '\0' + full.substr(0, full.size() - 1000);
         }, false},
        {"one dropped connection", [&](const std::string&) { return std::string(); }, true},
        {"one server error", [&](const std::string&) { return answer(503, "", "busy"); }, true},
    };
    for (const auto& c : cases) {
        // Fresh for each case and declared before the server, because the responder uses both by
        // reference for as long as the server lives.
        std::mutex m;
        int badSeen = 0;
        MockServer server([&](const std::string& method, const std::string& range, int) -> std::string {
            if (method == "HEAD") return headAnswer(object);
            // Matches the second range by its start. The closing dash keeps a longer number that
            // begins with the same digits from matching.
            if (range.rfind("bytes=" + std::to_string(kMiB) + "-", 0) == 0) {
                std::lock_guard<std::mutex> lock(m);
                // Rows that do not recover get the bad answer on every attempt. The others get it
                // once, when `badSeen` is still 0, and the correct range from then on.
                if (!c.recovers || badSeen++ == 0) return c.bad(range);
            }
            return rangeAnswer(object, range);
        });
        auto f = openFile(server.url());
        ASSERT_EQ(f->error(), 0) << c.name;
        // The chunk of 65536 divides the first range into sixteen full reads, so all of it is
        // delivered before the read that fails. That is why exactly 1 MiB is expected below.
        const ReadResult r = readAll(f.get());
        if (c.recovers) {
            EXPECT_EQ(r.last, 0) << c.name;
            EXPECT_TRUE(r.data == object) << c.name;
            EXPECT_EQ(f->close(), 0) << c.name;
            continue;
        }
        EXPECT_EQ(r.last, -1) << c.name;
        EXPECT_EQ(r.data.size(), static_cast<size_t>(kMiB)) << c.name;
        EXPECT_EQ(f->error(), EIO) << c.name;
        // The failed read is remembered, so a caller that looks at nothing but the result of close
        // still learns of it.
        EXPECT_EQ(f->close(), -1) << c.name;
        const std::vector<std::string> log = server.log();
        // Three requests for the same range: each attempt asks for all of it again, and none
        // follows the third.
        EXPECT_EQ(std::count(log.begin(), log.end(), rangeOf(kMiB, object.size() - 1)), 3) << c.name;
    }
}

TEST(HTTPFile, ServerGoneMidReadIsAnErrorNotAnEnd)
{
    const std::string object = randomBytes(5 * kMiB / 2);
    // Held by pointer so that the test can destroy the server while the file stays open.
    auto server = std::make_unique<MockServer>(serving(object));
    auto f = openFile(server->url());
    ASSERT_EQ(f->error(), 0);
    // Ten bytes more than one range, so this read crosses into the second and leaves 1048566 of
    // its bytes still to be read.
    std::string buf(kMiB + 10, '\0');
    ASSERT_EQ(f->read(buf.data(), buf.size()), static_cast<int64_t>(buf.size()));
    server.reset();
    // Chunks of 65536 take fifteen full reads from what is left, 983040 bytes. The sixteenth would
    // need ten bytes of the third range, which no one serves any more.
    const ReadResult r = readAll(f.get());
    EXPECT_EQ(r.last, -1);
    // The read that meets the failure returns -1, so it may not hand over
    // the last bytes it had buffered.
    EXPECT_LE(r.data.size(), static_cast<size_t>(kMiB - 10));
    EXPECT_TRUE(r.data == object.substr(kMiB + 10, r.data.size()));
    EXPECT_EQ(f->error(), EIO);
}

TEST(HTTPFile, SeekCases)
{
    const std::string object = randomBytes(5 * kMiB / 2);
    const int64_t size = static_cast<int64_t>(object.size());
    MockServer server(serving(object));
    auto f = openFile(server.url());
    ASSERT_EQ(f->error(), 0);
    // Each case starts at byte 16.
    struct {
        int64_t offset;
        int whence;
        int64_t result; // -1: refused with EINVAL, the position kept
    } cases[] = {
        {size, SEEK_SET, size},           {size + 1, SEEK_SET, -1},   {-(size + 1), SEEK_END, -1},
        {-10, SEEK_END, size - 10},       {0, SEEK_END, size},        {0, SEEK_SET, 0},
        {-16, SEEK_CUR, 0},               {-17, SEEK_CUR, -1},        {2 * kMiB + 5, SEEK_CUR, 2 * kMiB + 21},
        {LLONG_MAX, SEEK_CUR, -1},
    };
    for (const auto& c : cases) {
        // Goes back to the common start. It also shows that a refused seek leaves the handle
        // usable, since later rows follow refused ones.
        ASSERT_EQ(f->seek(16, SEEK_SET), 16);
        EXPECT_EQ(f->seek(c.offset, c.whence), c.result) << c.offset << " " << c.whence;
        if (c.result < 0) {
            EXPECT_EQ(f->error(), EINVAL);
            // A step of zero from the current position reports where the handle stands without
            // moving it.
            EXPECT_EQ(f->seek(0, SEEK_CUR), 16);
            continue;
        }
        char got[16];
        const int64_t n = f->read(got, sizeof got);
        // Sixteen bytes, or what is left of the object: 10 after the seek to ten before the end,
        // and 0 at the end itself.
        const int64_t expected = std::min<int64_t>(sizeof got, size - c.result);
        // Has to stop the test on a mismatch, because a result of -1 would be used as a string
        // length on the next line.
        ASSERT_EQ(n, expected) << c.offset;
        EXPECT_EQ(std::string(got, n), object.substr(c.result, n)) << c.offset;
    }
}

TEST(HTTPFile, SeekInsideTheBufferSendsNoRequest)
{
    const std::string object = randomBytes(2 * kMiB);
    MockServer server(serving(object));
    auto f = openFile(server.url());
    char buf[100];
    // Fetches the whole first range although 100 bytes are asked for, so bytes 0 to 1048575 are at
    // hand afterwards.
    ASSERT_EQ(f->read(buf, sizeof buf), 100);
    const size_t requests = server.log().size();
    // A step back, a jump to the last buffered byte and a return to the first. Reading up to the
    // very end of the buffer must not fetch the next range in advance.
    for (int64_t target : {int64_t{10}, kMiB - 1, int64_t{0}}) {
        ASSERT_EQ(f->seek(target, SEEK_SET), target);
        ASSERT_EQ(f->read(buf, 1), 1);
        EXPECT_EQ(buf[0], object[target]);
    }
    EXPECT_EQ(server.log().size(), requests);
}

TEST(HTTPFile, DuplicateReadsOnItsOwnWithoutHead)
{
    const std::string object = randomBytes(kMiB + 1000);
    MockServer server(serving(object, "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    auto f = openFile(server.url());
    char buf[500];
    // Moves the original to 500, so a duplicate that took over or shared its position would show
    // below.
    ASSERT_EQ(f->read(buf, sizeof buf), 500);
    std::unique_ptr<IOHandle> d(f->dup());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isShared());
    EXPECT_EQ(d->size(), f->size());
    EXPECT_EQ(d->mtime(), f->mtime());
    EXPECT_EQ(d->seek(0, SEEK_CUR), 0);
    EXPECT_TRUE(readAll(d.get()).data == object);
    // The duplicate has read to its end by now, and the original still stands where it was.
    EXPECT_EQ(f->seek(0, SEEK_CUR), 500);
    const std::vector<std::string> log = server.log();
    // Size and time were taken over from the original, so the duplicate did not ask the server for
    // them.
    EXPECT_EQ(std::count(log.begin(), log.end(), "HEAD"), 1);
}

TEST(HTTPFile, EmptyObjectNeedsNoGet)
{
    MockServer server(serving(""));
    auto f = openFile(server.url());
    ASSERT_EQ(f->error(), 0);
    char c;
    // The HEAD gave a size of 0, so the read can report the end at once. There is no valid byte
    // range to ask for in an empty object.
    EXPECT_EQ(f->read(&c, 1), 0);
    EXPECT_EQ(server.log(), std::vector<std::string>{"HEAD"});
}

TEST(HTTPFile, ReadOnlyOperations)
{
    MockServer server(serving("abc"));
    auto f = openFile(server.url());
    // A refused write sets the error code, and flush is refused in the same way instead of
    // succeeding as a step with nothing to do.
    EXPECT_EQ(f->write("x", 1), -1);
    EXPECT_EQ(f->error(), EBADF);
    EXPECT_EQ(f->flush(), -1);
    EXPECT_EQ(f->error(), EBADF);
}

// The factory and the existence check reach remote paths through the
// process-wide client.
TEST(HTTPFile, FactoryAndExistence)
{
    const std::string object = "ACGT\n";
    MockServer present(serving(object));
    MockServer missing([](const std::string&, const std::string&, int) { return answer(404, "", "not here"); });

    std::unique_ptr<IOHandle> h(openIOHandle(present.url().c_str(), "r"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readAll(h.get()).data, object);
    EXPECT_EQ(fileSize(present.url().c_str()), 5);
    EXPECT_TRUE(pathExists(present.url().c_str()));

    // The factory reports a failure by a null result and leaves the reason in errno, as there is
    // no handle left to ask. Hence errno is cleared before each of the two failing opens.
    errno = 0;
    EXPECT_EQ(openIOHandle(missing.url().c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fileSize(missing.url().c_str()), -1);
    EXPECT_FALSE(pathExists(missing.url().c_str()));
    errno = 0;
    EXPECT_EQ(openIOHandle(present.url().c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EROFS);
}

} // namespace

// Servers that hold a reader without failing outright: each attempt must
// end by the exchange deadline, and a failure is final for the object and,
// when nothing answered, for its server.
TEST(HTTPFile, StallingServersEndEveryAttemptByItsDeadline)
{
    const std::string object = randomBytes(3 * kMiB / 2);
    using Serve = std::function<void(Peer&)>;
    // Serves HEAD normally so that the open succeeds, then hands the first other request to
    // `onGet` and ends the connection. The handler is copied into the result, while the object is
    // used by reference and must outlive the server.
    const auto headThen = [&](Serve onGet) {
        return Serve([&object, onGet](Peer& p) {
            std::string request;
            while (p.readRequest(&request)) {
                if (request.rfind("HEAD", 0) == 0) {
                    p.send(headAnswer(object));
                    continue;
                }
                onGet(p);
                return;
            }
        });
    };
    struct {
        const char* name;
        Serve serve;
        bool opens;
    } cases[] = {
        {"never answers", [](Peer& p) { p.readRequest(); p.clientClosed(30000); }, false},
        {"stops mid-body", headThen([](Peer& p) {
             // Announces a full range of 1048576 bytes but sends 1000 and then waits, with the
             // connection still open.
             p.send("HTTP/1.1 206 X\r\nContent-Range: bytes 0-1048575/1572864\r\nContent-Length: 1048576\r\n\r\n" +
                    std::string(1000, 'x'));
             p.clientClosed(30000);
         }), true},
        // One byte per tenth of the time-out: no single socket read ever
        // times out.
        {"trickles", headThen([](Peer& p) {
             // The bytes that follow never complete a header line, so the answer never gets as far
             // as a body. Data keeps arriving, and a limit on the whole exchange is what ends the
             // attempt.
             p.send("HTTP/1.1 206 X\r\n");
             while (!p.clientClosed(30)) p.send("X");
         }), true},
    };
    for (const auto& c : cases) {
        LoopbackServer server(c.serve);
        // A client of its own, with short time-outs and two attempts, so the failures provoked
        // here stay away from the client the other tests share.
        HTTPClient client;
        client.timeouts = {300, 300, 300};
        client.attempts = 2;
        client.init();
        const std::string url = server.url("/obj");
        const auto start = std::chrono::steady_clock::now();
        auto f = std::make_unique<HTTPFile>(url.c_str(), "r", &client, &HTTPFile::plainAuth());
        if (c.opens) {
            ASSERT_EQ(f->error(), 0) << c.name;
            EXPECT_EQ(readAll(f.get()).last, -1) << c.name;
        }
        EXPECT_EQ(f->error(), EIO) << c.name;
        // Far above the 2 x 300 ms bound, far below a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
        // Two attempts of the failing request, after the HEAD that served.
        const size_t requests = server.requests().size();
        // One HEAD and two GETs when the open succeeds, otherwise two HEADs.
        EXPECT_EQ(requests, c.opens ? 3u : 2u) << c.name;
        // Later opens and reads of the object fail at once, without a request.
        auto again = std::make_unique<HTTPFile>(url.c_str(), "r", &client, &HTTPFile::plainAuth());
        EXPECT_EQ(again->error(), EIO) << c.name;
        if (c.opens) {
            auto copy = std::unique_ptr<IOHandle>(f->dup());
            char byte;
            EXPECT_EQ(copy->read(&byte, 1), -1) << c.name;
        }
        // Neither the second open nor the read through the duplicate reached the server.
        EXPECT_EQ(server.requests().size(), requests) << c.name;
    }
}

TEST(HTTPClient, SettingsFromTheEnvironment)
{
    // A valid time-out is a plain positive number of seconds within bounds. The refused rows
    // include a leading space and "nan", which strtod would accept, and "1e9", which is a number
    // but too large. The number of attempts must be whole and at least 1.
    struct {
        const char* name;
        const char* value;
        bool valid;
    } cases[] = {
        {"PELORATH_HTTP_TIMEOUT", "0.25", true},      {"PELORATH_HTTP_TIMEOUT", "7", true},
        {"PELORATH_HTTP_TIMEOUT", "0", false},        {"PELORATH_HTTP_TIMEOUT", "-1", false},
        {"PELORATH_HTTP_TIMEOUT", "5s", false},       {"PELORATH_HTTP_TIMEOUT", "", false},
        {"PELORATH_HTTP_TIMEOUT", " 5", false},       {"PELORATH_HTTP_TIMEOUT", "nan", false},
        {"PELORATH_HTTP_CONNECT_TIMEOUT", "2", true}, {"PELORATH_HTTP_CONNECT_TIMEOUT", "1e9", false},
        {"PELORATH_HTTP_ATTEMPTS", "5", true},        {"PELORATH_HTTP_ATTEMPTS", "0", false},
        {"PELORATH_HTTP_ATTEMPTS", "2.5", false},     {"PELORATH_HTTP_PLAIN_CREDENTIALS", "1", true},
        {"PELORATH_HTTP_PLAIN_CREDENTIALS", "yes", false},
    };
    for (const auto& c : cases) {
        const char* old = std::getenv(c.name);
        const std::string saved = old ? old : "";
        setenv(c.name, c.value, 1);
        HTTPClient client;
        try {
            client.loadSettings();
            // Reached when loadSettings did not throw, so the row must be a valid one. The handler
            // below checks the opposite and that the message names the variable to correct.
            EXPECT_TRUE(c.valid) << c.name << "=" << c.value;
        } catch (const InvalidArgument& e) {
            EXPECT_FALSE(c.valid) << c.name << "=" << c.value;
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
        old ? setenv(c.name, saved.c_str(), 1) : unsetenv(c.name);
    }
    const char* names[] = {"PELORATH_HTTP_TIMEOUT", "PELORATH_HTTP_CONNECT_TIMEOUT", "PELORATH_HTTP_ATTEMPTS"};
    const char* values[] = {"0.25", "2", "5"};
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* old = std::getenv(names[i]);
        had[i] = old != nullptr;
        if (old) saved[i] = old;
        setenv(names[i], values[i], 1);
    }
    HTTPClient client;
    client.loadSettings();
    // Seconds become milliseconds: 0.25 gives 250, used both for the exchange and for a single
    // socket operation, and the connect time-out of 2 gives 2000.
    EXPECT_EQ(client.timeouts.exchangeMs, 250);
    EXPECT_EQ(client.timeouts.ioMs, 250);
    EXPECT_EQ(client.timeouts.connectMs, 2000);
    EXPECT_EQ(client.attempts, 5);
    // Restored before the next client loads its settings, so that the values set by this test do
    // not reach the defaults checked there.
    for (int i = 0; i < 3; ++i) had[i] ? setenv(names[i], saved[i].c_str(), 1) : unsetenv(names[i]);
    HTTPClient defaults;
    defaults.loadSettings();
    EXPECT_EQ(defaults.timeouts.exchangeMs, 120000);
    EXPECT_EQ(defaults.timeouts.connectMs, 30000);
    EXPECT_EQ(defaults.attempts, 3);
    EXPECT_FALSE(defaults.allowPlainCredentials);
}

// A server that ignores Range and answers 200 with the whole object: the
// body is not read, not asked for again, and the message says why.
TEST(HTTPFile, ServerIgnoringRangesFailsAtOnce)
{
    const std::string big = randomBytes(12 * kMiB);
    const std::string small = "0123456789";
    struct {
        const char* name;
        // A reference, so the large object is not copied into the table. Both strings are declared
        // before it and outlive it.
        const std::string& object;
        bool readable; // one range covers the whole object
    } cases[] = {
        {"larger than a range", big, false},
        {"within one range", small, true},
    };
    for (const auto& c : cases) {
        const std::string& object = c.object;
        MockServer server([&object](const std::string& method, const std::string&, int) {
            return method == "HEAD" ? headAnswer(object) : answer(200, "", object);
        });
        auto f = openFile(server.url());
        ASSERT_EQ(f->error(), 0) << c.name;
        // Started after the open, so the captured text holds what was printed while reading.
        testing::internal::CaptureStderr();
        const ReadResult r = readAll(f.get());
        const std::string err = testing::internal::GetCapturedStderr();
        int gets = 0;
        for (const std::string& line : server.log()) gets += line.rfind("GET", 0) == 0;
        // A single GET in both cases. Asking again would bring the same whole object, so this
        // failure is not repeated like the others.
        EXPECT_EQ(gets, 1) << c.name;
        // The 10-byte object is exactly what the range 0-9 asked for, so a 200 with the whole of
        // it is as good as a partial answer.
        if (c.readable) {
            EXPECT_EQ(r.last, 0) << c.name;
            EXPECT_EQ(r.data, object) << c.name;
            continue;
        }
        EXPECT_EQ(r.last, -1) << c.name;
        EXPECT_TRUE(r.data.empty()) << c.name;
        EXPECT_EQ(f->error(), EIO) << c.name;
        EXPECT_NE(err.find("does not serve byte ranges"), std::string::npos) << err;
    }
}

TEST(HTTPClient, WholeAnswerToARangeIsNotRead)
{
    const std::string object = randomBytes(4 * kMiB);
    MockServer server([&object](const std::string&, const std::string&, int) { return answer(200, "", object); });
    // The first range wants 100 bytes of 4194304, so the body is skipped. The second names all
    // 4194304 of them and the third row sends no Range header, so in both the whole body is what
    // was asked for.
    struct {
        const char* range;
        bool skipped;
    } cases[] = {{"bytes=0-99", true}, {"bytes=0-4194303", false}, {"", false}};
    for (const auto& c : cases) {
        HTTPRequest request;
        request.setUrl(server.url());
        if (*c.range) request.headers["Range"] = c.range;
        HTTPResponse response;
        // Skipping the body does not make the request fail. The caller has to look at bodySkipped
        // to tell it from an empty answer.
        ASSERT_TRUE(testClient().perform(request, response, nullptr)) << c.range;
        EXPECT_EQ(response.status, 200) << c.range;
        EXPECT_EQ(response.bodySkipped, c.skipped) << c.range;
        EXPECT_EQ(response.body.size(), c.skipped ? 0u : object.size()) << c.range;
    }
    // The skipped body's connection was dropped, the others kept.
    EXPECT_EQ(server.connections(), 2);
}

// User and password of a URL: sent as Basic credentials (the real password
// also for the "***" form the driver shows), refused over plain http unless
// allowed, and never printed.
TEST(HTTPFile, UrlCredentials)
{
    const std::string object = "credentials\n";
    // Uses the loopback server directly, because the Authorization header has to be inspected and
    // MockServer records no more than method and range. The fixed range 0-11 is the whole object
    // of 12 bytes.
    LoopbackServer server([&object](Peer& p) {
        std::string request;
        while (p.readRequest(&request))
            p.send(request.rfind("HEAD", 0) == 0 ? headAnswer(object) : rangeAnswer(object, "bytes=0-11"));
    });
    const std::string base = "127.0.0.1:" + std::to_string(server.port()) + "/obj";
    // Hiding comes before any open, so the real password has passed through this function by the
    // time the hidden form is used as a URL.
    const std::string hidden = hideUrlPasswords("http://ann:pa55word@" + base);
    ASSERT_EQ(hidden, "http://ann:***@" + base);
    struct {
        const char* name;
        std::string url;
        bool allowPlain;
        int error;
    } cases[] = {
        {"refused over http", "http://ann:pa55word@" + base, false, EACCES},
        {"hidden form refused too", hidden, false, EACCES},
        {"allowed", "http://ann:pa55word@" + base, true, 0},
        {"hidden form allowed", hidden, true, 0},
    };
    for (const auto& c : cases) {
        HTTPClient client;
        client.timeouts = {2000, 2000, 2000};
        client.allowPlainCredentials = c.allowPlain;
        client.init();
        // One server takes all four cases, so each looks at the requests that arrive after this
        // count.
        const size_t before = server.requests().size();
        // Covers both the open and the read, so a message printed by either is searched for the
        // password.
        testing::internal::CaptureStderr();
        HTTPFile f(c.url.c_str(), "r", &client, &HTTPFile::plainAuth());
        const ReadResult r = c.error ? ReadResult{"", -1} : readAll(&f);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.error(), c.error) << c.name;
        EXPECT_EQ(err.find("pa55word"), std::string::npos) << c.name << ": " << err;
        const std::vector<std::string> requests = server.requests();
        if (c.error) {
            // Refused before anything was sent: not even a request without the credentials reached
            // the server.
            EXPECT_EQ(requests.size(), before) << c.name;
            continue;
        }
        EXPECT_EQ(r.data, object) << c.name;
        // Makes sure that the loop below has at least one request to check.
        ASSERT_GT(requests.size(), before) << c.name;
        for (size_t i = before; i < requests.size(); ++i) // base64 of "ann:pa55word"
            EXPECT_NE(requests[i].find("\r\nAuthorization: Basic YW5uOnBhNTV3b3Jk\r\n"), std::string::npos)
                << c.name << ": " << requests[i];
    }
}
