#pragma once

// A scripted server on 127.0.0.1 for the HTTP client's tests: it plays
// what real servers will not (429, redirect chains, cut chunks, HTTP/1.0,
// long headers, proxy and SOCKS dialogues) and records the bytes it gets.
// Each accepted connection runs the handler on its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

class LoopbackServer;

// What a file server needs of a request head: the method, the path without
// its leading '/', and the byte range asked for (last is -1 without Range).
struct RequestHead {
    std::string method, path;
    int64_t first = 0, last = -1;
};

inline RequestHead parseRequestHead(const std::string& request)
{
    RequestHead h;
    const size_t sp = request.find(' ');
    h.method = request.substr(0, sp);
    h.path = request.substr(sp + 2, request.find(' ', sp + 1) - sp - 2);
    if (const size_t at = request.find("Range: bytes="); at != std::string::npos) {
        h.first = std::stoll(request.substr(at + 13));
        h.last = std::stoll(request.substr(request.find('-', at + 13) + 1));
    }
    return h;
}

// One accepted connection as the handler sees it.
class Peer {
public:
    Peer(int fd, int index, LoopbackServer& server) : fd_(fd), index_(index), server_(server) {}

    // Connection number, from 0 in accept order.
    int index() const { return index_; }

    // Exactly n bytes, or fewer when the client closed first.
    std::string readBytes(size_t n)
    {
        while (buffered_.size() < n && fill()) {}
        std::string out = buffered_.substr(0, n);
        buffered_.erase(0, out.size());
        return out;
    }

    // One request head and its Content-Length body, recorded; false when
    // the client closed before a complete head.
    bool readRequest(std::string* out = nullptr);

    void send(const std::string& data)
    {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // True when the client closed the connection (waits up to ms).
    bool clientClosed(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
    }

private:
    bool fill()
    {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffered_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    int index_;
    LoopbackServer& server_;
    std::string buffered_;
};

class LoopbackServer {
public:
    using Handler = std::function<void(Peer&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler))
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer()
    {
        stopping_ = true;
        if (listen_ >= 0)
            ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_)
            t.join();
        for (int fd : fds_)
            ::close(fd);
        if (listen_ >= 0)
            ::close(listen_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return accepted_.load(); }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void record(const std::string& request)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            fds_.push_back(fd);
            const int index = accepted_++;
            workers_.emplace_back([this, fd, index] {
                Peer peer(fd, index, *this);
                handler_(peer);
                ::shutdown(fd, SHUT_WR);
            });
        }
    }

    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
};

inline bool Peer::readRequest(std::string* out)
{
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return false;
    std::string request = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    const size_t cl = request.find("\r\nContent-Length: ");
    if (cl != std::string::npos)
        request += readBytes(std::stoul(request.substr(cl + 18)));
    server_.record(request);
    if (out)
        *out = request;
    return true;
}

} // namespace testutil
