#include "algo/vcall/halvane/ModelStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Error.h"
#include "base/coop/thread_coop.h"

namespace {

constexpr size_t kReadSize = 65536;
constexpr int kPollMs = 10;
constexpr int kSlotsPerWorker = 16;

} // namespace

ModelStream::ModelStream(std::string vcf, std::string final, std::string modelFile, std::string name)
    : vcfPath(std::move(vcf)), finalPath(std::move(final)), modelPath(std::move(modelFile)), algo(std::move(name))
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw RuntimeError(algo + ": Failed to create socket pair: " + std::strerror(errno));
    fdA = fds[0];
    fdB = fds[1];
    fdSignal = ::fcntl(fdB, F_DUPFD_CLOEXEC, 0);
    if (fdSignal < 0) {
        const int e = errno;
        closeFd(fdA);
        closeFd(fdB);
        throw RuntimeError(algo + ": Failed to create socket pair: " + std::strerror(e));
    }
}

ModelStream::~ModelStream()
{
    if (model.joinable()) {
        // Abandoned (the run failed): the relay stops at once and closes A,
        // so the applier meets the end of its input; nothing is published.
        abandoning = true;
        model.join();
    }
    streamer.reset();
    closeFd(fdA);
    closeFd(fdB);
    closeFd(fdSignal);
}

void ModelStream::closeFd(int& fd) noexcept
{
    if (fd >= 0) (void)::close(fd);
    fd = -1;
}

std::string ModelStream::inputName(int fd, const std::string& vcfPath)
{
    std::string name = '&' + std::to_string(fd);
    if (vcfPath.size() >= 3 && vcfPath.compare(vcfPath.size() - 3, 3, ".gz") == 0) name += ".gz";
    return name;
}

void ModelStream::start(thread_coop* pool, const std::string& path)
{
    tailPath = path;
    model = std::thread([this, pool] { run(pool); });
}

void ModelStream::run(thread_coop* pool)
{
    std::thread relayThread([this] {
        try {
            relay();
        } catch (...) {
            relayError = std::current_exception();
        }
        // A stopped relay leaves A closed: the applier sees the end.
        closeFd(fdA);
    });
    try {
        const std::string name = inputName(fdB, vcfPath);
        // From here the stream's input owns B and closes it.
        fdB = -1;
        const bool parallel = pool && pool->num_threads() >= 2;
        streamer = std::make_unique<DNAModelApply::Streamer>(name, finalPath, modelPath, algo, "",
                                                             parallel ? pool : nullptr);
        const int workers = pool ? std::max<int>(int(pool->num_threads()), 1) : 1;
        streamer->run(pool, kSlotsPerWorker * workers);
    } catch (...) {
        modelError = std::current_exception();
        modelFailed = true;
        // The applier is gone: its end of the socket closes with it.
        streamer.reset();
    }
    relayThread.join();
    if (!modelError && !relayError && !abandoning) {
        try {
            streamer->finishData();
        } catch (...) {
            modelError = std::current_exception();
        }
    }
    // A failed or abandoned stream leaves no final VCF: the writer's hidden
    // file goes with it.
    if (modelError || relayError || abandoning) streamer.reset();
}

bool ModelStream::sendAll(const char* data, size_t n)
{
    while (n > 0) {
        if (modelFailed || abandoning) return false;
        pollfd p{fdA, POLLOUT, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw RuntimeError(algo + ": Failed to poll socket: " + std::strerror(errno));
        }
        if (r == 0) continue;
        // Never SIGPIPE: a closed applier is an error to report.
        const ssize_t w = ::send(fdA, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (modelFailed) return false;
            throw RuntimeError(algo + ": Failed to write to the model stream: " + std::strerror(errno));
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

void ModelStream::relay()
{
    const int in = ::open(tailPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw RuntimeError(algo + ": Failed to poll socket: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { (void)::close(fd); }
    } closer{in};
    std::vector<char> buf(kReadSize);
    bool ended = false;
    while (!modelFailed && !abandoning) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw RuntimeError(algo + ": Failed to poll socket: " + std::strerror(errno));
        }
        if (n > 0) {
            if (!sendAll(buf.data(), size_t(n))) return;
            continue;
        }
        // The end of what is written so far: done once the signal came (the
        // output was complete before it), else wait for more.
        if (ended) return;
        pollfd p{fdA, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw RuntimeError(algo + ": Failed to poll socket: " + std::strerror(errno));
        }
        if (r == 0) continue;
        char c;
        const ssize_t got = ::recv(fdA, &c, 1, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw RuntimeError(algo + ": Failed to poll socket: " + std::strerror(errno));
        }
        // A byte is the end signal; the end of the socket means every copy
        // of B is closed, which only an abandoned stream does.
        if (got == 0) return;
        ended = true;
    }
}

void ModelStream::check()
{
    if (!modelFailed || stopped) return;
    stopped = true;
    if (model.joinable()) model.join();
    closeFd(fdSignal);
    if (modelError) std::rethrow_exception(modelError);
}

void ModelStream::stop()
{
    if (stopped) return;
    stopped = true;
    if (model.joinable()) {
        const char one = 1;
        ssize_t w;
        do {
            w = ::send(fdSignal, &one, 1, MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        // A failed signal only matters when the relay still waits for it.
        if (w < 0 && !modelFailed) abandoning = true;
        model.join();
    }
    closeFd(fdSignal);
    if (modelError) std::rethrow_exception(modelError);
    if (relayError) std::rethrow_exception(relayError);
    if (!streamer) throw RuntimeError(algo + ": Failed to poll socket: " + std::strerror(EPIPE));
}

void ModelStream::publish()
{
    if (!streamer) return;
    streamer->publish();
    published = true;
    streamer.reset();
}

void ModelStream::unpublish() noexcept
{
    if (!published) return;
    (void)::unlink(finalPath.c_str());
    for (const char* ext : {".tbi", ".idx"}) (void)::unlink((finalPath + ext).c_str());
    published = false;
}
