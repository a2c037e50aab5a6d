/*
 * Runs posted work on a fixed number of threads that share one state block with the queue object.
 * A post adds an item under the mutex and wakes a thread, which enters the label in the running
 * list, runs the work unlocked and takes the label off again. Stopping sets a flag, empties the
 * queue and waits for the live thread count to reach zero, then joins the threads, or detaches
 * them when work outlasts the deadline.
 */
#include "commands/work_queue.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

namespace tolvaranix::commands {

struct WorkQueue::State {
    struct Item {
        std::function<void()> work;
        std::string label;
    };

    std::size_t capacity = 0;
    mutable std::mutex mutex;  // guards: queue, running, stopping, live_threads
    std::condition_variable ready;
    std::condition_variable ended;
    std::deque<Item> queue;
    std::list<std::string> running;  // labels of the work under way
    bool stopping = false;
    unsigned live_threads = 0;

    void run() {
        for (;;) {
            Item item;
            std::list<std::string>::iterator mine;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) break;
                item = std::move(queue.front());
                queue.pop_front();
                // A list iterator stays valid while other threads insert and erase their own
                // entries, so the erase after the work needs no search and equal labels are not
                // mixed up.
                mine = running.insert(running.end(), std::move(item.label));
            }
            item.work();
            item.work = nullptr;  // its captures go before the slot is counted free
            std::lock_guard lock(mutex);
            running.erase(mine);
        }
        std::lock_guard lock(mutex);
        --live_threads;
        ended.notify_all();
    }
};

WorkQueue::WorkQueue(unsigned threads, std::size_t capacity) : state_(std::make_shared<State>()) {
    if (threads == 0) threads = 1;
    state_->capacity = capacity;
    state_->live_threads = threads;
    threads_.reserve(threads);
    // Each thread holds its own shared_ptr copy, so a detached one can still lock the mutex and
    // count itself out after the queue object is gone.
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([state = state_] { state->run(); });
}

WorkQueue::~WorkQueue() { stop(std::chrono::milliseconds::max()); }

bool WorkQueue::post(std::function<void()>& work, std::string label) {
    {
        std::lock_guard lock(state_->mutex);
        // Bounded in calls waiting for a thread: those that a free thread is
        // about to take do not count.
        const std::size_t waiting = state_->queue.size() + state_->running.size();
        // With 2 threads and a capacity of 3, queue and running together hold up to 5 items and
        // the sixth is refused. `work` is moved from only past this check.
        if (state_->stopping || waiting >= state_->capacity + state_->live_threads) return false;
        state_->queue.push_back({std::move(work), std::move(label)});
    }
    state_->ready.notify_one();
    return true;
}

std::vector<std::string> WorkQueue::stop(std::chrono::milliseconds deadline) {
    if (stopped_) return {};
    std::deque<State::Item> dropped;
    std::vector<std::string> stuck;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queue);
        state_->ready.notify_all();
        const auto done = [this] { return state_->live_threads == 0; };
        // wait_for() adds the deadline to the current time, which milliseconds::max() would
        // overflow, so that value takes the untimed wait.
        if (deadline == std::chrono::milliseconds::max())
            state_->ended.wait(lock, done);
        else if (!state_->ended.wait_for(lock, deadline, done))
            stuck.assign(state_->running.begin(), state_->running.end());
    }
    stopped_ = true;
    for (std::thread& t : threads_) {
        if (stuck.empty())
            t.join();
        else
            t.detach();  // each holds the state it needs
    }
    threads_.clear();
    dropped.clear();  // outside the lock: dropping work answers its calls
    return stuck;
}

}  // namespace tolvaranix::commands
