#include "base/http/SignalDispatcher.h"

#include <pthread.h>
#include <signal.h>

#include <cassert>
#include <cstdio>
#include <exception>

namespace {

sigset_t waitSet(const std::map<int, SignalDispatcher::Handler>& handlers)
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto& entry : handlers)
        if (entry.first >= 1 && entry.first <= 32)
            sigaddset(&set, entry.first);
    sigaddset(&set, SIGWINCH);
    return set;
}

void ignoreSignal(int) {}

} // namespace

void SignalDispatcher::add(int signal, Handler handler)
{
    if (signal == SIGWINCH || running_)
        return;
    handlers_[signal] = std::move(handler);
}

void SignalDispatcher::remove(int signal)
{
    if (signal == SIGWINCH || running_)
        return;
    handlers_.erase(signal);
}

void SignalDispatcher::start()
{
    assert(!running_);
    running_ = true;
    const sigset_t set = waitSet(handlers_);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { run(); });
}

void SignalDispatcher::stop()
{
    if (!thread_.joinable())
        return;
    stopRequested_ = true;
    // Aimed at the dispatch thread: a process-wide signal could land on a
    // thread that neither blocks nor waits for it.
    pthread_kill(thread_.native_handle(), SIGWINCH);
    thread_.join();
}

void SignalDispatcher::run()
{
    const sigset_t set = waitSet(handlers_);
    // SIGWINCH only wakes the loop; its default action must not apply if it
    // ever arrives unblocked.
    signal(SIGWINCH, ignoreSignal);
    while (!stopRequested_) {
        int received = 0;
        if (sigwait(&set, &received) != 0)
            continue;
        const auto it = handlers_.find(received);
        if (it == handlers_.end())
            continue;
        try {
            it->second(received);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Handler of signal %d failed: %s\n", received, e.what());
        }
    }
}
