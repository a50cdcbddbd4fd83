// The kernel log: printk appends to an in-memory buffer that tests read like dmesg.

#include "kern/printk.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kern {
namespace {

// The log keeps at most this much text; beyond it the oldest half is dropped (a ring buffer).
constexpr std::size_t LOG_LIMIT = 32u << 20;

struct kernel_log {
    std::mutex lock;
    std::string text;
    bool echo = false;

    kernel_log()
    {
        // Echo starts on when the variable is set, is not empty and is not exactly "0". log_echo
        // can change it later.
        const char *e = std::getenv("KERN_LOG_ECHO");
        echo = e && *e && std::strcmp(e, "0") != 0;
    }
};

kernel_log &klog()
{
    static kernel_log *log = new kernel_log;  // never destroyed: threads may log during exit
    return *log;
}

}  // namespace

// Formats before taking the log lock, so slow formatting does not hold up other threads. Returns
// the length of the text without its level prefixes.
int vprintk(const char *fmt, va_list args)
{
    va_list copy;
    // The first vsnprintf consumes args, so a second pass over a long message needs its own copy.
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof(small), fmt, args);
    if (n < 0) {
        va_end(copy);
        return 0;
    }
    std::string msg;
    // n leaves out the terminator: 511 characters fit in small, while 512 would be cut and are
    // formatted again into 513 bytes.
    if (static_cast<std::size_t>(n) < sizeof(small)) {
        msg.assign(small, n);
    } else {
        std::vector<char> big(n + 1);
        std::vsnprintf(big.data(), big.size(), fmt, copy);
        msg.assign(big.data(), n);
    }
    va_end(copy);

    // Strip level prefixes (SOH + level character); KERN_CONT continues the previous line.
    bool cont = false;
    std::size_t pos = 0;
    // Each prefix takes two bytes and several may follow one another, so pos ends at the first
    // byte of real text.
    while (pos + 1 < msg.size() && msg[pos] == '\001') {
        if (msg[pos + 1] == 'c') cont = true;
        pos += 2;
    }
    std::string_view body(msg.data() + pos, msg.size() - pos);

    kernel_log &log = klog();
    std::lock_guard<std::mutex> guard(log.lock);
    // A message that is not a continuation starts on its own line: "a" then "b" is stored as "a",
    // newline, "b". The added newline is neither echoed nor counted in the result.
    if (!cont && !log.text.empty() && log.text.back() != '\n') log.text.push_back('\n');
    log.text.append(body);
    if (log.text.size() > LOG_LIMIT) {
        // Cuts after the first newline at or beyond the midpoint, so the kept text starts with a
        // whole line. Without such a newline it cuts exactly at the midpoint.
        std::size_t cut = log.text.find('\n', log.text.size() / 2);
        log.text.erase(0, cut == std::string::npos ? log.text.size() / 2 : cut + 1);
    }
    // Written while the lock is held, so the echo has the same order as the log.
    if (log.echo) {
        std::fwrite(body.data(), 1, body.size(), stderr);
        std::fflush(stderr);
    }
    return static_cast<int>(body.size());
}

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintk(fmt, args);
    va_end(args);
    return n;
}

std::string log_text()
{
    kernel_log &log = klog();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.text;
}

bool log_contains(std::string_view text)
{
    kernel_log &log = klog();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.text.find(text) != std::string::npos;
}

std::size_t log_count(std::string_view text)
{
    // An empty text matches at every position and would never advance pos, so the loop below would
    // not end.
    if (text.empty()) return 0;
    kernel_log &log = klog();
    std::lock_guard<std::mutex> guard(log.lock);
    std::size_t count = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa".
    for (std::size_t pos = log.text.find(text); pos != std::string::npos; pos = log.text.find(text, pos + text.size()))
        ++count;
    return count;
}

void log_clear()
{
    kernel_log &log = klog();
    std::lock_guard<std::mutex> guard(log.lock);
    log.text.clear();
}

void log_echo(bool on)
{
    kernel_log &log = klog();
    std::lock_guard<std::mutex> guard(log.lock);
    log.echo = on;
}

}  // namespace kern
