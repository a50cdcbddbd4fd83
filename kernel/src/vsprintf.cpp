// The kernel's printf: vsnprintf with the kernel's %p and %pK, used by seq_printf, and the
// kptr_restrict setting that decides who sees %pK pointers.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kern/seq_file.h"

namespace kern {

namespace {

// Formats in two layers. format_into walks the format string, takes each argument off the va_list
// with the type its length modifier calls for, and passes ordinary conversions to the host's
// snprintf through append_formatted; pointers go to append_pointer, which has its own padding and
// hiding rules. The text grows in a std::string that kernel_vsnprintf then cuts to the caller's
// buffer. Two settings steer %pK at the moment it is formatted: the restrict level, shared by all
// threads, and a privileged flag that each thread holds for itself and that starts out false.
std::atomic<int> kptr_restrict_setting{1};
thread_local bool privileged_task = false;

enum class len_mod { none, hh, h, l, ll, L, j, z, t };

// Runs one rebuilt conversion through the host's snprintf and appends by length, so a zero byte
// printed by %c survives. The arguments are plain values already taken off the va_list, so a
// second pass can use them again.
template <class... Args>
void append_formatted(std::string &out, const std::string &conversion, Args... args)
{
    char small[128];
    int n = std::snprintf(small, sizeof(small), conversion.c_str(), args...);
    if (n < 0)
        return;
    // A result of exactly 128 characters needs 129 bytes with its terminator, so it already takes
    // the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), conversion.c_str(), args...);
    out.append(big.data(), static_cast<size_t>(n));
}

// pad applies only in front of the text; fill behind it is spaces, since zeros there would change
// the number. Text longer than width is not cut.
void append_padded(std::string &out, std::string_view text, int width, bool left, char pad)
{
    size_t fill = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
    if (!left)
        out.append(fill, pad);
    out.append(text);
    if (left)
        out.append(fill, ' ');
}

// The kernel's %p with its extension letters already consumed.
void append_pointer(std::string &out, const void *ptr, std::string_view ext, int width, bool left, bool zero)
{
    bool hide_kind = !ext.empty() && ext.front() == 'K';
    if (hide_kind) {
        // Level 0 shows the address to everyone, 1 only to a thread marked privileged, 2 and above
        // to nobody. A hidden pointer becomes null but prints as zero, not as (null), because
        // hide_kind skips that branch.
        int restrict_level = kptr_restrict_setting.load(std::memory_order_relaxed);
        if (restrict_level >= 2 || (restrict_level == 1 && !privileged_task))
            ptr = nullptr;
    }
    // With no width given the address fills two digits per byte: with 8-byte pointers, 0x1234
    // prints as 0000000000001234. The - flag puts spaces behind it instead.
    if (width < 0) {
        width = 2 * static_cast<int>(sizeof(void *));
        zero = true;
    }
    if (!ptr && !hide_kind) {
        append_padded(out, "(null)", width, left, ' ');
        return;
    }
    char hex[2 * sizeof(void *) + 1];
    std::snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ptr)));
    append_padded(out, hex, width, left, zero && !left ? '0' : ' ');
}

void format_into(std::string &out, const char *fmt, va_list ap)
{
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            const char *q = std::strchr(p, '%');
            if (!q)
                q = p + std::strlen(p);
            out.append(p, q);
            p = q;
            continue;
        }
        const char *spec_start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }

        // Collects flags, width and precision but not the length modifier, because integers are
        // widened first and printed with ll. For %-5hd, 70000 is cut to the short 4464 and printed
        // with %-5lld, as 4464 and one space.
        std::string conversion = "%";
        bool left = false;
        bool zero = false;
        // The *p test has to come first: strchr also finds the terminator of its own string, so
        // without it the loop would run past the end of fmt.
        while (*p && std::strchr("-+ #0", *p)) {
            left |= *p == '-';
            zero |= *p == '0';
            conversion += *p++;
        }
        int width = -1;
        if (*p == '*') {
            p++;
            width = va_arg(ap, int);
            // A negative * width means left-justified with the positive width. Turning it round
            // here also keeps -1 free to mean that no width was given.
            if (width < 0) {
                left = true;
                conversion += '-';
                width = -width;
            }
            conversion += std::to_string(width);
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            width = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                width = width * 10 + (*p - '0');
                conversion += *p++;
            }
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                // A negative * precision counts as none, so the dot is dropped too; a dot alone
                // would mean precision zero.
                int precision = va_arg(ap, int);
                if (precision >= 0) {
                    conversion += '.';
                    conversion += std::to_string(precision);
                }
            } else {
                conversion += '.';
                while (std::isdigit(static_cast<unsigned char>(*p)))
                    conversion += *p++;
            }
        }

        len_mod len = len_mod::none;
        switch (*p) {
        case 'h':
            p++;
            len = len_mod::h;
            if (*p == 'h') {
                p++;
                len = len_mod::hh;
            }
            break;
        case 'l':
            p++;
            len = len_mod::l;
            if (*p == 'l') {
                p++;
                len = len_mod::ll;
            }
            break;
        case 'q':
            p++;
            len = len_mod::ll;
            break;
        case 'L':
            p++;
            len = len_mod::L;
            break;
        case 'j':
            p++;
            len = len_mod::j;
            break;
        case 'z':
        case 'Z':
            p++;
            len = len_mod::z;
            break;
        case 't':
            p++;
            len = len_mod::t;
            break;
        default:
            break;
        }

        char conv = *p;
        if (!conv) {
            out.append(spec_start);
            break;
        }
        p++;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            switch (len) {
            // Types narrower than int arrive promoted to int, so they are read as int and then cut
            // down.
            case len_mod::hh: v = static_cast<signed char>(va_arg(ap, int)); break;
            case len_mod::h: v = static_cast<short>(va_arg(ap, int)); break;
            case len_mod::l: v = va_arg(ap, long); break;
            case len_mod::ll:
            case len_mod::L: v = va_arg(ap, long long); break;
            case len_mod::j: v = va_arg(ap, intmax_t); break;
            case len_mod::z: v = va_arg(ap, ssize_t); break;
            case len_mod::t: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            append_formatted(out, conversion + "ll" + conv, v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            switch (len) {
            case len_mod::hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case len_mod::h: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case len_mod::l: v = va_arg(ap, unsigned long); break;
            case len_mod::ll:
            case len_mod::L: v = va_arg(ap, unsigned long long); break;
            case len_mod::j: v = va_arg(ap, uintmax_t); break;
            case len_mod::z: v = va_arg(ap, size_t); break;
            case len_mod::t: v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t)); break;
            default: v = va_arg(ap, unsigned); break;
            }
            append_formatted(out, conversion + "ll" + conv, v);
            break;
        }
        case 'c':
            append_formatted(out, conversion + 'c', va_arg(ap, int));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            // Null is replaced before the host sees it, and precision still applies: %.3s prints
            // (nu.
            append_formatted(out, conversion + 's', s ? s : "(null)");
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (len == len_mod::L)
                append_formatted(out, conversion + 'L' + conv, va_arg(ap, long double));
            else
                append_formatted(out, conversion + conv, va_arg(ap, double));
            break;
        case 'p': {
            const void *ptr = va_arg(ap, const void *);
            // All letters and digits right after %p count as its extension and are not printed,
            // and append_pointer looks only at the first of them.
            const char *ext = p;
            while (std::isalnum(static_cast<unsigned char>(*p)))
                p++;
            append_pointer(out, ptr, std::string_view(ext, static_cast<size_t>(p - ext)), width, left, zero);
            break;
        }
        case 'n':
            (void)va_arg(ap, void *);   // not supported, as in the kernel
            break;
        default:
            out.append(spec_start, p);   // an unknown conversion prints as it stands
            break;
        }
    }
}

}  // namespace

int kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    std::string out;
    va_list ap;
    va_copy(ap, args);
    format_into(out, fmt, ap);
    va_end(ap);
    // With size 0 buf is not touched. The return value is the full length: ten characters into
    // size 8 store seven and a terminator but return 10, so a result of size or more tells the
    // caller of truncation.
    if (size > 0) {
        size_t n = std::min(out.size(), size - 1);
        std::memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(out.size());
}

int kernel_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kernel_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void set_kptr_restrict(int value) { kptr_restrict_setting.store(value, std::memory_order_relaxed); }
int get_kptr_restrict() { return kptr_restrict_setting.load(std::memory_order_relaxed); }
// Marks the calling thread alone; threads it starts later begin unprivileged.
void set_current_privileged(bool privileged) { privileged_task = privileged; }
bool current_privileged() { return privileged_task; }

}  // namespace kern
