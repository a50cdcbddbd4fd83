// One-shot failures of the N-th event of a kind, counted from when they are armed, and the loop
// that fails every allocation or every copy to or from the agent of a life in turn.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "kern/mm.h"
#include "kern/uaccess.h"
#include "tests/support/threads.h"

namespace faulttest {

class Injector {
public:
    virtual ~Injector() = default;
    virtual void arm(unsigned long n) = 0;
    virtual bool fired() const = 0;
    virtual void clear() = 0;
};

class AllocFailure : public Injector {
public:
    void arm(unsigned long n) override
    {
        base_ = kern::alloc_failures_injected();
        kern::fail_nth_alloc(kern::alloc_kind::any, n);
    }
    bool fired() const override { return kern::alloc_failures_injected() != base_; }
    void clear() override { kern::clear_alloc_faults(); }

private:
    unsigned long base_ = 0;
};

// The stand-in counts copies, not failures: the N-th failed if there were N copies.
class UserCopyFailure : public Injector {
public:
    void arm(unsigned long n) override
    {
        base_ = kern::user_copy_attempts();
        n_ = n;
        kern::fail_user_copy_nth(n);
    }
    bool fired() const override { return kern::user_copy_attempts() - base_ >= n_; }
    void clear() override { kern::clear_user_faults(); }

private:
    unsigned long base_ = 0, n_ = 0;
};

// Lives the life with its N-th event failing, N = 1, 2, ..., each on a thread of its own for at
// most `limit`, until a life runs with no failure injected (Life::injected false) or the test has
// failed; returns that clean life and the number of failing runs in *runs.
template <class Life>
Life fail_each_in_turn(unsigned long max_runs, std::chrono::milliseconds limit,
                       const std::function<Life(unsigned long n)> &live, unsigned long *runs)
{
    Life clean;
    unsigned long n = 1;
    for (; n <= max_runs && !::testing::Test::HasFailure(); ++n) {
        SCOPED_TRACE(testing::Message() << "event " << n << " fails");
        Life life;
        testsupport::bounded_thread run([&] { life = live(n); });
        run.finish_within(limit, "the life with event " + std::to_string(n) + " failing");
        if (!life.injected) {
            clean = life;
            break;
        }
    }
    *runs = n - 1;
    EXPECT_LE(n, max_runs) << "the life never ran clean";
    return clean;
}

}  // namespace faulttest
