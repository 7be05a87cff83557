#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// Hands pointers from producer threads to consumer threads with
// back-pressure. Pushing null closes the queue: consumers drain what is left
// and then receive null. The queue does not own what the pointers point to.
template <class T = void>
class BlockingQueue {
public:
    // The capacity where a component wants no bound.
    static constexpr uint32_t kUnbounded = 2147483647u;

    explicit BlockingQueue(uint32_t capacity) : capacity_(capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Adds p (waiting while the queue is full), or closes the queue when p is
    // null. Returns false once the queue is closed; p is not added then.
    bool push(T* p)
    {
        if (closed_.load(std::memory_order_acquire)) return false;
        std::unique_lock lock(mu_);
        if (p) {
            not_full_.wait(lock, [&] { return items_.size() < capacity_; });
            items_.push_back(p);
            not_empty_.notify_one();
            return true;
        }
        closed_.store(true, std::memory_order_release);
        not_empty_.notify_all();
        return true;
    }

    // The oldest item, waiting for one; null once the queue is closed and empty.
    T* pop()
    {
        std::unique_lock lock(mu_);
        for (;;) {
            if (!items_.empty()) {
                T* p = items_.front();
                items_.pop_front();
                not_full_.notify_one();
                return p;
            }
            if (closed_.load(std::memory_order_relaxed)) return nullptr;
            not_empty_.wait(lock);
        }
    }

private:
    std::deque<T*> items_;
    std::mutex mu_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    uint32_t capacity_;
    std::atomic<bool> closed_{false};
};
