// A first-in first-out queue of work run by a fixed set of threads of its
// own. With one thread it is the window's command thread: the page's inline
// and synchronous commands run there one after the other, in call order, so a
// git run or a store cycle never holds the GTK event loop.
//
// Thread-safety: post() may be called from any thread. The destructor runs
// nothing more that is still queued (the work is dropped, which answers its
// calls through their responders), waits for the running work and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvaranix::commands {

class WorkQueue {
public:
    explicit WorkQueue(unsigned threads = 1);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void post(std::function<void()> work);

private:
    void run();

    std::mutex mutex_;  // guards: queue_, stopping_
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tolvaranix::commands
