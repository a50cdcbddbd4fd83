// printk and the kernel log: an in-memory log (like dmesg) that tests read and search.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kern/types.h"

// Level prefixes as in Linux 4.9: SOH followed by the level character. printk strips them.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) ::kern::printk(KERN_EMERG pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_alert(fmt, ...) ::kern::printk(KERN_ALERT pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_crit(fmt, ...) ::kern::printk(KERN_CRIT pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_err(fmt, ...) ::kern::printk(KERN_ERR pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_warn(fmt, ...) ::kern::printk(KERN_WARNING pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_notice(fmt, ...) ::kern::printk(KERN_NOTICE pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_info(fmt, ...) ::kern::printk(KERN_INFO pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_debug(fmt, ...) ::kern::printk(KERN_DEBUG pr_fmt(fmt) __VA_OPT__(,) __VA_ARGS__)
#define pr_cont(fmt, ...) ::kern::printk(KERN_CONT fmt __VA_OPT__(,) __VA_ARGS__)

namespace kern {

// Formats like printf and appends to the log; a leading KERN_* level is stripped. A message that
// starts without KERN_CONT begins a new line. Returns the number of characters logged.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, __builtin_va_list args) __attribute__((format(printf, 1, 0)));

// The whole log as text.
std::string log_text();
bool log_contains(std::string_view text);
// Number of (non-overlapping) occurrences of text in the log.
std::size_t log_count(std::string_view text);
void log_clear();
// Also write every message to stderr (off by default; on when the environment has KERN_LOG_ECHO=1).
void log_echo(bool on);

}  // namespace kern
