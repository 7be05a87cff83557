#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/http/SignalDispatcher.h"

namespace {

TEST(SignalDispatcher, HandlersRunOnTheDispatchThread)
{
    std::atomic<int> received{0};
    std::atomic<bool> otherThread{false};
    const auto mainId = std::this_thread::get_id();
    {
        SignalDispatcher d;
        d.add(SIGUSR1, [&](int sig) {
            otherThread = std::this_thread::get_id() != mainId;
            received = sig;
        });
        d.add(SIGWINCH, [&](int) { received = -1; }); // ignored
        d.start();
        d.add(SIGUSR2, [&](int) { received = -2; }); // ignored once running
        d.remove(SIGUSR1);                           // likewise
        kill(getpid(), SIGUSR1);
        for (int i = 0; i < 200 && received == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.stop();
    }
    EXPECT_EQ(received, SIGUSR1);
    EXPECT_TRUE(otherThread);
    // Leave the process as it was for the tests after this one.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGWINCH);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TEST(SignalDispatcher, StopWithoutStartDoesNothing)
{
    SignalDispatcher d;
    d.add(SIGUSR1, [](int) {});
    d.stop();
}

} // namespace
