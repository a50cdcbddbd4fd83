// One-shot failures of the N-th event of a kind, counted from when they are armed, for the loops
// that fail every allocation or every copy to or from the agent of a life in turn.
#pragma once

#include "kern/mm.h"
#include "kern/uaccess.h"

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

}  // namespace faulttest
