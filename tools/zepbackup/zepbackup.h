// What the parts of zepbackup share: the figures they print, and the demonstration.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

using steady = std::chrono::steady_clock;

constexpr double MiB = 1024.0 * 1024.0;

inline double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

inline double rate(double bytes, double seconds) { return seconds > 0 ? bytes / MiB / seconds : 0.0; }

inline std::string human(double bytes)
{
    char buf[32];
    if (bytes >= MiB)
        std::snprintf(buf, sizeof(buf), "%.1f MiB", bytes / MiB);
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof(buf), "%.1f KiB", bytes / 1024);
    else
        std::snprintf(buf, sizeof(buf), "%.0f B", bytes);
    return buf;
}

// The demonstration (zepbackup with no arguments, or `zepbackup demo`): its exit status. `keep`
// leaves its temporary directory behind; `base` is where to make it (empty: the default).
int run_demo(bool keep, const std::string &base);
