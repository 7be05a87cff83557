#pragma once

// Delivers chosen signals to handlers on a thread of its own instead of in
// signal context: start() blocks them (and the wake-up signal SIGWINCH) in
// the calling thread, which threads created later inherit, and the dispatch
// thread waits for them with sigwait.

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <thread>

class SignalDispatcher {
public:
    using Handler = std::function<void(int)>;

    SignalDispatcher() = default;
    ~SignalDispatcher() { stop(); }
    SignalDispatcher(const SignalDispatcher&) = delete;
    SignalDispatcher& operator=(const SignalDispatcher&) = delete;

    // Both ignored for SIGWINCH and once the dispatcher runs.
    void add(int signal, Handler handler);
    void remove(int signal);

    // Starting twice is a programming error.
    void start();
    // Wakes the dispatch thread and joins it; nothing when never started.
    void stop();

private:
    void run();

    std::map<int, Handler> handlers_;
    bool running_ = false;
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
};
