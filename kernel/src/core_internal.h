// Internal interfaces shared by the core files of the stand-in (time, tasks, sync, memory).
#pragma once

#include <chrono>

#include "kern/sched.h"

namespace kern::detail {

// Monotonic instant at which the tick counter reaches `target` (given the current clock offset).
std::chrono::steady_clock::time_point jiffies_deadline(unsigned long target);

// Wakes every task sleeping in schedule_timeout so it re-checks its deadline (clock_advance).
void wake_timed_sleepers();

// Logs a "BUG: ..." report and hands it to the bug handler (which aborts by default).
void report_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kern::detail
