// A first-in first-out queue of work run by a fixed set of threads of its
// own, bounded in items. With one thread it is the window's command thread:
// the page's inline and synchronous commands run there one after the other,
// in call order, so a git run or a store cycle never holds the GTK event
// loop. With several it is a lane of the dispatcher, where a few calls run at
// once and the rest wait their turn.
//
// Thread-safety: post() and stop() may be called from any thread. stop()
// drops what is still queued (dropping work answers its calls through their
// responders), waits up to its deadline for the running work and answers what
// is still running then; threads that missed the deadline are left to end on
// their own (they own their share of the queue's state). The destructor is
// stop() with no deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvaranix::commands {

class WorkQueue {
public:
    // `capacity`: how many items may wait (the running ones not counted).
    explicit WorkQueue(unsigned threads = 1, std::size_t capacity = 4096);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // False, leaving `work` as it was, when the queue is full or stopping.
    // `label` names the work in what stop() reports.
    bool post(std::function<void()>& work, std::string label = {});
    bool post(std::function<void()>&& work, std::string label = {}) { return post(work, std::move(label)); }

    // The labels of the work still running when the deadline passed (empty:
    // every thread ended and was joined).
    std::vector<std::string> stop(std::chrono::milliseconds deadline);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace tolvaranix::commands
