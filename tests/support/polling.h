// Helpers the test suites share: bounded polling in real time and the thread count of the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <thread>

namespace testsupport {

// Threads of this process (kernel threads of the stand-in are real threads). A sanitizer may
// start a thread of its own along with the program's first one (ThreadSanitizer does): that first
// one is started and ended before anything is counted, so the sanitizer's thread is in every count
// and never taken for one a test left behind.
inline std::size_t os_thread_count()
{
    static const bool first_thread_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)first_thread_started;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Waits (bounded, real time) until pred holds.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
