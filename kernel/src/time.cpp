// The tick counter: real monotonic time at HZ ticks a second, from INITIAL_JIFFIES, plus the
// ticks that tests add with clock_advance.

#include "kern/time.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "core_internal.h"
#include "kern/sched.h"

namespace kern {
namespace {

using clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds TICK = std::chrono::nanoseconds(1000000000 / HZ);

clock::time_point boot_time()
{
    static const clock::time_point boot = clock::now();
    return boot;
}

// Taken at program start so that the counter starts at INITIAL_JIFFIES.
const clock::time_point g_boot_init = boot_time();

std::atomic<unsigned long> g_offset{0};

}  // namespace

unsigned long get_jiffies()
{
    auto elapsed = clock::now() - boot_time();
    return INITIAL_JIFFIES + static_cast<unsigned long>(elapsed / TICK) + g_offset.load(std::memory_order_acquire);
}

u64 get_jiffies_64() { return get_jiffies(); }

void clock_advance(unsigned long ticks)
{
    g_offset.fetch_add(ticks, std::memory_order_acq_rel);
    detail::wake_timed_sleepers();
}

unsigned long clock_offset() { return g_offset.load(); }

namespace detail {

clock::time_point jiffies_deadline(unsigned long target)
{
    // Ticks counted by real time when the counter reads `target`.
    long real_ticks = static_cast<long>(target - INITIAL_JIFFIES - g_offset.load(std::memory_order_acquire));
    if (real_ticks <= 0) return boot_time();
    // Far deadlines are capped (a sleeper is woken by clock_advance or a wake-up anyway).
    constexpr long cap = 100L * 365 * 24 * 3600 * HZ;
    if (real_ticks > cap) real_ticks = cap;
    return boot_time() + real_ticks * TICK;
}

}  // namespace detail

long schedule_timeout_interruptible(long timeout)
{
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
    long timeout = static_cast<long>(msecs_to_jiffies(msecs)) + 1;
    while (timeout) timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    long timeout = static_cast<long>(msecs_to_jiffies(msecs)) + 1;
    while (timeout && !signal_pending(current())) timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}

void ssleep(unsigned int seconds) { msleep(seconds * 1000); }

u64 ktime_get_ns()
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - boot_time());
    return static_cast<u64>(elapsed.count()) + static_cast<u64>(TICK.count()) * g_offset.load(std::memory_order_acquire);
}

s64 ktime_get_real_seconds() { return static_cast<s64>(std::time(nullptr)); }

}  // namespace kern
