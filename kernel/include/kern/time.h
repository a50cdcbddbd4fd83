// The tick counter (jiffies at HZ = 250) and the sleeps measured in it.
//
// jiffies start where a kernel starts them (2^32 - 75000, so "now - 0" is already long ago), run
// with the host's monotonic clock and can be pushed forward by tests with clock_advance(), which
// wakes every timed sleeper so it re-checks its deadline (and its wait condition) at once.
#pragma once

#include "kern/types.h"

namespace kern {

constexpr unsigned long INITIAL_JIFFIES = (1UL << 32) - 75000UL;

// The current tick count.
unsigned long get_jiffies();
u64 get_jiffies_64();

// `jiffies` reads the tick counter each time it is used as a number, so driver code can write
// `jiffies - start` or `time_after(jiffies, deadline)`. It cannot be copied (so `auto t = jiffies`
// does not silently keep a live clock): store it in an unsigned long.
struct jiffies_clock {
    constexpr jiffies_clock() = default;
    jiffies_clock(const jiffies_clock &) = delete;
    jiffies_clock &operator=(const jiffies_clock &) = delete;
    operator unsigned long() const { return get_jiffies(); }
};
inline constexpr jiffies_clock jiffies{};

// Tests: moves the clock forward by ticks and wakes every timed sleeper to re-check its deadline.
void clock_advance(unsigned long ticks);
// Ticks added so far by clock_advance.
unsigned long clock_offset();
// Tests: tasks now sleeping with a deadline (so a test can advance the clock once they sleep).
unsigned long nr_timed_sleepers();

// Wrap-safe comparisons of tick values.
constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline bool time_is_after_jiffies(unsigned long a) { return time_after(a, get_jiffies()); }
inline bool time_is_before_jiffies(unsigned long a) { return time_before(a, get_jiffies()); }

// Conversions (rounding up to whole ticks, as the kernel does).
constexpr unsigned long msecs_to_jiffies(unsigned int m) { return (static_cast<unsigned long>(m) + (1000 / HZ) - 1) / (1000 / HZ); }
constexpr unsigned long usecs_to_jiffies(unsigned int u) { return (static_cast<unsigned long>(u) + (1000000 / HZ) - 1) / (1000000 / HZ); }
constexpr unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (1000 / HZ)); }
constexpr unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * (1000000 / HZ)); }

// Sleeps. schedule_timeout sleeps in the state set by set_current_state until woken, until the
// time-out (in ticks) has passed, or (TASK_INTERRUPTIBLE) until a signal is pending; it returns
// the ticks left (0 when the time ran out). MAX_SCHEDULE_TIMEOUT sleeps without limit.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_killable(long timeout);
void msleep(unsigned int msecs);
// Returns the milliseconds left when a signal ended the sleep early, else 0.
unsigned long msleep_interruptible(unsigned int msecs);
void ssleep(unsigned int seconds);

// Monotonic nanoseconds since the stand-in started, read without a system call; the ticks added
// by clock_advance count in it as in jiffies. For short bounded polls, not for sleeps.
u64 ktime_get_ns();
// Wall-clock seconds since the epoch (for time stamps only; never used for waits).
s64 ktime_get_real_seconds();

}  // namespace kern
