/*
 * Spreads a batch's indices over the calling thread and helper threads. run keeps the Batch on its
 * own stack and queues a pointer to it; helpers drain the front batch through the same atomic
 * counter as the caller. The mutex-guarded queue and user counts decide when run may return.
 */
#include "context/store/scan_pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace tolvaranix::store {

struct ScanPool::Batch {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    unsigned users = 0;  // helpers inside drain(); under the pool's mutex
};

ScanPool::ScanPool(unsigned helpers) : helpers_(helpers) {}

ScanPool::~ScanPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void ScanPool::start_locked() {
    started_ = true;
    for (unsigned i = 0; i < helpers_; ++i) {
        try {
            threads_.emplace_back([this] { helper_loop(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers; callers still run every task themselves
        }
    }
}

void ScanPool::drain(Batch& batch) {
    // Each thread's last claim overshoots: with n = 3 and two threads, next ends at 5, hence the
    // >= test in helper_loop.
    for (std::size_t i = batch.next.fetch_add(1); i < batch.n; i = batch.next.fetch_add(1)) (*batch.task)(i);
}

void ScanPool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    if (n == 1 || helpers_ == 0) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    Batch batch;
    batch.task = &task;
    batch.n = n;
    {
        std::lock_guard lock(mutex_);
        if (!started_) start_locked();
        queue_.push_back(&batch);
    }
    wake_.notify_all();
    drain(batch);
    std::unique_lock lock(mutex_);
    // Unqueuing stops further helpers from joining; one may have popped the batch already.
    if (const auto it = std::ranges::find(queue_, &batch); it != queue_.end()) queue_.erase(it);
    // Every task is claimed by now; those claimed by helpers end with their drain().
    idle_.wait(lock, [&] { return batch.users == 0; });
}

void ScanPool::helper_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        Batch* batch = queue_.front();
        if (batch->next.load() >= batch->n) {
            queue_.pop_front();
            continue;
        }
        // Counted before unlocking, so run cannot return and destroy the batch during drain.
        ++batch->users;
        lock.unlock();
        drain(*batch);
        lock.lock();
        // Waiters from different batches share idle_, so all are woken to check their own count.
        if (--batch->users == 0) idle_.notify_all();
    }
}

}  // namespace tolvaranix::store
