// Small helpers shared by the kernel-core tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kern/sched.h"
#include "tests/support/polling.h"

namespace kern_test {

using namespace std::chrono_literals;

// The harness's bounded polling, with this suite's longer limit.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 10s)
{
    return testsupport::eventually(pred, limit);
}

// True when the task has gone to sleep (its state is no longer TASK_RUNNING).
inline bool sleeping(const kern::task_struct *t) { return t && t->state.load() != kern::TASK_RUNNING; }

// A thread that publishes its task (holding a reference to it), runs body, and records that it
// has finished.
class waiter {
public:
    explicit waiter(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              kern::task_struct *t = kern::current();
              kern::get_task_struct(t);  // the test signals and wakes it from other threads
              task_.store(t);
              body();
              done_.store(true);
          })
    {
        eventually([this] { return task_.load() != nullptr; });
    }
    ~waiter()
    {
        if (thread_.joinable()) thread_.join();
        if (task_.load()) kern::put_task_struct(task_.load());
    }
    kern::task_struct *task() const { return task_.load(); }
    bool done() const { return done_.load(); }
    bool asleep() const { return sleeping(task()); }
    void join() { thread_.join(); }

private:
    std::atomic<kern::task_struct *> task_{nullptr};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Measures real time.
class stopwatch {
public:
    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kern_test
