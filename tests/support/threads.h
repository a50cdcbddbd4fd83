// Threads of a test whose end is awaited with a bound.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kern/sched.h"
#include "kern/time.h"
#include "tests/support/polling.h"

namespace testsupport {

// A function run on a thread of its own, typically a call that may block in a driver. The thread
// publishes its task (holding a reference), so the test can send it a signal and see how it
// sleeps. Its end is awaited with a bound: a thread still running at the bound is a hang, which
// fails the test; the stand-in's clock is then pushed past every time-out of the drivers so that
// waits with a deadline end, and a thread that even then does not end stops the program (a hung
// thread cannot be joined) instead of hanging the suite.
class bounded_thread {
public:
    // fn() returns a result, read with result(), or nothing (the result is then 0).
    template <class Fn>
        requires std::invocable<Fn &>
    explicit bounded_thread(Fn fn)
        : bounded_thread(0, [fn = std::move(fn)](std::vector<std::uint8_t> &) mutable -> long {
              if constexpr (std::is_void_v<std::invoke_result_t<Fn &>>) {
                  fn();
                  return 0;
              } else {
                  return static_cast<long>(fn());
              }
          })
    {
    }

    // fn(buf) with buf of buf_len bytes, which stays readable after the thread ended.
    template <class Fn>
        requires std::invocable<Fn &, std::vector<std::uint8_t> &>
    bounded_thread(std::size_t buf_len, Fn fn) : buf(buf_len)
    {
        thread_ = std::thread([this, fn = std::move(fn)]() mutable {
            kern::task_struct *self = kern::current();
            kern::get_task_struct(self);
            task_ = self;
            const long r = static_cast<long>(fn(buf));
            kern::flush_signals(self);
            result_ = r;
            done_ = true;
        });
        while (!task_.load())
            std::this_thread::yield();
    }

    ~bounded_thread()
    {
        if (thread_.joinable())
            finish_within(std::chrono::seconds(10), "a bounded thread");
        kern::put_task_struct(task_.load());
    }
    bounded_thread(const bounded_thread &) = delete;
    bounded_thread &operator=(const bounded_thread &) = delete;

    bool done() const { return done_.load(); }
    long result() const { return result_.load(); }
    kern::task_struct *task() const { return task_.load(); }

    // Waits (bounded, real time) for the function to return.
    bool wait_done(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const
    {
        return eventually([&] { return done(); }, limit);
    }

    // Waits until the thread sleeps in the given task state (TASK_INTERRUPTIBLE or
    // TASK_UNINTERRUPTIBLE) without having returned, in the scheduler already: a clock advance
    // from then on counts against its time-out (one that came between the state and the sleep
    // would not).
    bool sleeps(long state) const
    {
        return eventually([&] { return !done() && task()->state.load() == state && kern::task_asleep(task()); });
    }

    void signal(int sig = SIGINT) const { kern::send_sig(sig, task(), 0); }

    // Joins the thread; true when it ended within the limit. One that did not is a hang (see
    // above).
    bool finish_within(std::chrono::milliseconds limit, const std::string &what)
    {
        if (!thread_.joinable())
            return true;
        const bool in_time = wait_done(limit);
        if (!in_time) {
            ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
            for (int i = 0; i < 20 && !done(); ++i) {
                kern::clock_advance(PAST_EVERY_TIMEOUT);
                wait_done(std::chrono::seconds(1));
            }
            if (!done()) {
                std::fprintf(stderr, "FATAL: %s hangs even past every time-out\n", what.c_str());
                std::fflush(stderr);
                std::abort();
            }
        }
        thread_.join();
        return in_time;
    }

    std::vector<std::uint8_t> buf;

private:
    // The longest time-out of the drivers is 600 s.
    static constexpr unsigned long PAST_EVERY_TIMEOUT = 601 * kern::HZ;

    std::atomic<kern::task_struct *> task_{nullptr};
    std::atomic<long> result_{1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace testsupport
