// Fetches one URL through HTTPClient with the environment's proxy
// (http_proxy / HTTP_PROXY, no_proxy) and reports the transfer rate.
//   bench_http get URL [--range A-B] [-o FILE] [--timeout SECONDS]
//   bench_http cat PATH [-o FILE]   reads any path the way inputs are read
//                                   (openIOHandle), local or remote
// Exits non-zero with the client's reason when the fetch fails.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/http/HTTPClient.h"
#include "readdata/io/IOHandle.h"

namespace {

// Returns the exit status, so that callers can write return usage().
int usage()
{
    std::fprintf(stderr, "usage: bench_http get URL [--range A-B] [-o FILE] [--timeout SECONDS]\n"
                         "       bench_http cat PATH [-o FILE]\n");
    return 2;
}

// Copies PATH to FILE (or standard output) in whole buffers.
int cat(int argc, char** argv)
{
    const char* path = argv[2];
    std::string outPath;
    // Only two shapes are accepted: three arguments, or five with -o in fourth place. Everything
    // else gets the usage text.
    if (argc == 5 && std::strcmp(argv[3], "-o") == 0)
        outPath = argv[4];
    else if (argc != 3)
        return usage();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) {
        std::fprintf(stderr, "bench_http: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // Opened after the input, so a path that cannot be read leaves an existing FILE as it was.
    FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "bench_http: cannot write %s: %s\n", outPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<char> buf(1 << 20);
    int64_t total = 0, n;
    bool written = true;
    while ((n = in->read(buf.data(), buf.size())) > 0 && written) {
        written = std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
        total += n;
    }
    // Buffered bytes may fail to reach the disk only at this point, so the result counts as part
    // of the write. Standard output is flushed but left open.
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    // A negative n is a read error, while 0 is the normal end of input. The partial FILE is
    // removed so that it can't be taken for a full copy.
    if (n < 0) {
        std::fprintf(stderr, "bench_http: reading %s failed at byte %ld: %s\n", path, static_cast<long>(total),
                     in->errorText());
        if (!outPath.empty()) std::remove(outPath.c_str());
        return 1;
    }
    if (!written || !closed) {
        std::fprintf(stderr, "bench_http: writing %s failed\n", outPath.empty() ? "standard output" : outPath.c_str());
        if (!outPath.empty()) std::remove(outPath.c_str());
        return 1;
    }
    // The clock started before the input was opened and stops after the output is closed, so the
    // rate covers opening, reading and writing together.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "bench_http: %ld bytes in %.3f s (%.1f MB/s)\n", static_cast<long>(total), seconds,
                 seconds > 0 ? total / seconds / 1e6 : 0.0);
    return 0;
}

// The URL as shown to the user: without its password.
std::string shownUrl(const HTTPRequest& r)
{
    HTTPRequest copy = r;
    copy.password.clear();
    return copy.url();
}

// Accepts a number only if it takes up the whole text, is above 0 and is at most 86400; ms is left
// alone otherwise. "2.5" gives 2500, and "5s" fails on the trailing letter. The largest value,
// 86,400,000 ms, fits an int.
bool parseSeconds(const char* text, int& ms)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Written as !(v > 0) so that NaN, which strtod accepts, is refused too.
    if (end == text || *end != '\0' || !(v > 0) || v > 86400)
        return false;
    ms = static_cast<int>(v * 1000);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "cat") == 0)
        return cat(argc, argv);
    if (argc < 3 || std::strcmp(argv[1], "get") != 0)
        return usage();
    const std::string url = argv[2];
    std::string range, outPath;
    HTTPClient client;
    for (int i = 3; i < argc; ++i) {
        const std::string opt = argv[i];
        // Each option takes a value, so one that stands last is a usage error.
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (opt == "--range") {
            range = value;
        } else if (opt == "-o") {
            outPath = value;
        } else if (opt == "--timeout") {
            int ms = 0;
            if (!parseSeconds(value, ms)) {
                std::fprintf(stderr, "bench_http: invalid --timeout %s (seconds, above 0)\n", value);
                return 2;
            }
            // One value sets both limits; it does not bound the fetch as a whole.
            client.timeouts.connectMs = ms;
            client.timeouts.ioMs = ms;
        } else {
            return usage();
        }
    }
    client.init();

    HTTPRequest request;
    request.setUrl(url);
    if (request.path.empty())
        request.path = "/";
    // Both ends of a byte range are inclusive: 0-99 asks for the first 100 bytes.
    if (!range.empty())
        request.headers["Range"] = "bytes=" + range;
    BasicAuth basic;
    HTTPResponse response;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = client.perform(request, response, &basic);
    // Taken before the body is written out, so unlike cat the rate leaves out the cost of the
    // output.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "bench_http: GET %s failed: %d %s\n%s", shownUrl(request).c_str(),
                     response.status, response.reason.c_str(), response.body.c_str());
        return 1;
    }
    // A completed exchange can still carry an error status. The whole 2xx class passes, which
    // includes the 206 that answers a range request.
    if (response.status < 200 || response.status > 299) {
        std::fprintf(stderr, "bench_http: GET %s failed: %d %s\n", shownUrl(request).c_str(),
                     response.status, response.reason.c_str());
        return 1;
    }
    // Opened only once the response has been accepted, so a failed fetch does not truncate an
    // existing FILE.
    FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "bench_http: cannot write %s: %s\n", outPath.c_str(), std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(response.body.data(), 1, response.body.size(), out) == response.body.size();
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "bench_http: writing %s failed\n", outPath.empty() ? "standard output" : outPath.c_str());
        return 1;
    }
    // The report goes to stderr because stdout may be carrying the body.
    std::fprintf(stderr, "bench_http: %d %s, %zu bytes in %.3f s (%.1f MB/s) via %s\n", response.status,
                 response.reason.c_str(), response.body.size(), seconds,
                 seconds > 0 ? response.body.size() / seconds / 1e6 : 0.0, client.opener()->name().c_str());
    return 0;
}
