/*
 * Exercises a queue of pointers shared between threads, where a null pointer is the closing signal
 * and not an item. Pushing null makes later pushes return false, while pops still hand out what is
 * queued and then return null for good. The first test shows this on one thread; the others check
 * blocking on a full or empty queue and delivery under load.
 */
#include "base/BlockingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

TEST(BlockingQueueTest, FifoAndClosing)
{
    int items[3] = {1, 2, 3};
    BlockingQueue<int> q(BlockingQueue<int>::kUnbounded);
    for (int& i : items) EXPECT_TRUE(q.push(&i));
    EXPECT_EQ(q.pop(), &items[0]);
    EXPECT_TRUE(q.push(nullptr));  // closes
    EXPECT_FALSE(q.push(&items[0]));
    EXPECT_EQ(q.pop(), &items[1]);
    EXPECT_EQ(q.pop(), &items[2]);
    // Null here also shows that the refused push left nothing behind. Popping again gives null
    // again, so the end marker is not used up by one consumer.
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.pop(), nullptr);
}

TEST(BlockingQueueTest, FullQueueBlocksProducer)
{
    int a = 1, b = 2;
    BlockingQueue<int> q(1);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        q.push(&a);
        pushed = 1;
        q.push(&b);
        pushed = 2;
    });
    while (pushed.load() < 1) std::this_thread::yield();
    // Give the second push a chance to go through wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pushed.load(), 1);
    EXPECT_EQ(q.pop(), &a);
    EXPECT_EQ(q.pop(), &b);
    // The pop of b can return before the producer stores 2, so the join must come before the last
    // check.
    producer.join();
    EXPECT_EQ(pushed.load(), 2);
}

TEST(BlockingQueueTest, EmptyQueueBlocksConsumerUntilItemOrClose)
{
    int a = 1;
    BlockingQueue<int> q(4);
    std::atomic<int*> got{nullptr};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        got = q.pop();
        done = true;
    });
    // A slow start of the consumer cannot fail this check, it only makes it weaker.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    q.push(&a);
    consumer.join();
    EXPECT_EQ(got.load(), &a);

    // Closing wakes every waiting consumer.
    std::vector<std::thread> waiters;
    std::atomic<int> nulls{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (q.pop() == nullptr) ++nulls;
        });
    }
    q.push(nullptr);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(nulls.load(), 3);
}

TEST(BlockingQueueTest, ManyProducersAndConsumers)
{
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
    std::vector<int> items(kProducers * kPerProducer);
    std::vector<std::atomic<int>> seen(items.size());
    BlockingQueue<int> q(8);

    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
            // Order is tracked per consumer: two consumers may handle their items in either order
            // after popping, so a shared record would fail wrongly.
            std::vector<int> last(kProducers, -1);
            while (int* p = q.pop()) {
                // The address gives the item's index: 4500 / 2000 = 2 means producer 2.
                const int idx = int(p - items.data());
                ++seen[idx];
                // One producer's items come out in the order it pushed them.
                const int prod = idx / kPerProducer;
                EXPECT_GT(idx, last[prod]);
                last[prod] = idx;
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) q.push(&items[p * kPerProducer + i]);
        });
    }
    for (auto& t : producers) t.join();
    // Close only after all producers have joined, or their remaining pushes would be refused and
    // some counts stay 0.
    q.push(nullptr);
    for (auto& t : consumers) t.join();
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
}
