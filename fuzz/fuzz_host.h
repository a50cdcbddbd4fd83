// What the control-device fuzzers share: the reader of an input, the report of a finding, the
// agent's memory with its kinds of pointers, the threads that call into the drivers as an agent
// does, and the watchdog that ends their legitimately blocking calls and tells a hang from them;
// the loop of a program's ops and where each runs, the calls on a handle, volume transfers,
// injected faults and the check that an input left nothing behind.
//
// The watchdog ends a blocked call the way a driver expects to be ended: first with a signal,
// then by advancing the clock past every time-out of the drivers under test. A call still running
// after HANG_LIMIT of real time despite that is a hang and aborts with its name. A finding prints
// its reason and the end of the kernel log and aborts, so that libFuzzer keeps the input.
//
// Each fuzzer is one translation unit that includes this header once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/syscalls.h"
#include "kern/time.h"
#include "kern/uaccess.h"
#include "tests/support/host.h"

namespace fuzzhost {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// ---- Reading the input ----------------------------------------------------------------------

// Reads the input front to back; past its end every value is 0.
class input {
public:
    input(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    std::uint64_t u64() { return u32() | static_cast<std::uint64_t>(u32()) << 32; }
    void bytes(void *to, std::size_t n)
    {
        auto *out = static_cast<std::uint8_t *>(to);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = u8();
    }

private:
    const std::uint8_t *p_;
    const std::uint8_t *end_;
};

// ---- Findings and the trace ---------------------------------------------------------------------

// The fuzzer's name in its reports, and whether each call and its result are printed (to follow
// what a saved input does); set once at start by identify().
struct identity {
    const char *tag = "==fuzz==";
    bool trace = false;
};

inline identity &g_identity = *new identity;

inline void identify(const char *tag, const char *trace_variable)
{
    g_identity.tag = tag;
    g_identity.trace = std::getenv(trace_variable) != nullptr;
}

[[noreturn]] inline void finding(const char *what, const char *detail = "")
{
    std::fprintf(stderr, "%s %s%s\n", g_identity.tag, what, detail);
    const std::string log = kern::log_text();
    const std::size_t keep = 4000;
    std::fprintf(stderr, "%s kernel log (last part):\n%s\n", g_identity.tag,
                 log.size() > keep ? log.c_str() + log.size() - keep : log.c_str());
    std::fflush(stderr);
    std::abort();
}

inline long traced(const char *actor_name, const char *what, unsigned long arg, long result)
{
    if (g_identity.trace)
        std::fprintf(stderr, "[%s] %s 0x%lx -> %ld\n", actor_name, what, arg, result);
    return result;
}

// ---- User memory --------------------------------------------------------------------------

// The agent's memory: records and data buffers, a read-only stretch, and a readable stretch that
// ends where an inaccessible one begins. Every read-write area is followed by memory a runaway
// copy cannot overwrite unnoticed. Each agent thread has its own.
struct user_arena {
    static constexpr std::size_t RECORD = 64 * 1024;
    static constexpr std::size_t DATA = 192 * 1024;
    static constexpr std::size_t RO = 128 * 1024;
    static constexpr std::size_t EDGE = 64 * 1024;
    static constexpr std::size_t TOTAL = RECORD + DATA + RO + 2 * EDGE;

    std::uint8_t *record = nullptr;
    std::uint8_t *data = nullptr;
    std::uint8_t *readonly = nullptr;
    std::uint8_t *edge = nullptr;   // first inaccessible byte

    void map()
    {
        void *m = ::mmap(nullptr, TOTAL, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            finding("cannot map the agent's memory");
        record = static_cast<std::uint8_t *>(m);
        data = record + RECORD;
        readonly = data + DATA;
        edge = readonly + RO + EDGE;
        std::memset(readonly, 0x5a, RO);
        if (::mprotect(readonly, RO, PROT_READ) != 0 || ::mprotect(edge, EDGE, PROT_NONE) != 0)
            finding("cannot protect the agent's memory");
    }

    void clear()
    {
        std::memset(record, 0, RECORD + DATA);
        std::memset(edge - EDGE, 0, EDGE);
    }
};

enum class ptr_kind : std::uint8_t { valid, null, low, straddle, readonly, misaligned, noncanonical, valid2 };

struct user_ptr {
    ptr_kind kind = ptr_kind::valid;
    std::uint16_t param = 0;
};

inline user_ptr read_ptr(input &in)
{
    const std::uint8_t k = in.u8();
    user_ptr p{static_cast<ptr_kind>(k & 7), 0};
    if (p.kind == ptr_kind::straddle || p.kind == ptr_kind::misaligned)
        p.param = in.u16();
    return p;
}

// Places len bytes for the driver at a pointer of the chosen kind in `area` and returns the
// address the agent passes. Kinds that cannot hold contents get none (read-only memory keeps its
// fixed pattern); a pointer into the inaccessible edge holds what fits before it.
inline unsigned long place(user_arena &a, std::uint8_t *area, user_ptr p, const void *bytes, std::size_t len)
{
    std::uint8_t *at = nullptr;
    std::size_t fits = len;
    switch (p.kind) {
    case ptr_kind::valid:
    case ptr_kind::valid2: at = area; break;
    case ptr_kind::misaligned: at = area + 1 + p.param % 4095; break;
    case ptr_kind::straddle:
        at = a.edge - p.param % user_arena::EDGE;
        fits = std::min<std::size_t>(len, static_cast<std::size_t>(a.edge - at));
        break;
    case ptr_kind::null: return 0;
    case ptr_kind::low: return 0x100;
    case ptr_kind::readonly: return reinterpret_cast<unsigned long>(a.readonly);
    case ptr_kind::noncanonical: return 0xdead000000000000UL;
    }
    if (bytes && fits)
        std::memcpy(at, bytes, fits);
    return reinterpret_cast<unsigned long>(at);
}

// ---- Actors and the watchdog ----------------------------------------------------------------

// A thread that calls into the driver as an agent does, and what the watchdog knows of it.
struct actor {
    const char *name = "";
    kern::task_struct *task = nullptr;   // referenced
    user_arena arena;
    std::chrono::milliseconds sleep_grace{1};   // asleep this long: kick it
    std::chrono::milliseconds run_grace{25};    // running this long: kick it

    // Under the watchdog's lock.
    const char *op = nullptr;
    clock_type::time_point since, last_kick, asleep_since;
    bool asleep = false;
    int kicks = 0;
};

inline void init_actor(actor &a, const char *name, std::chrono::milliseconds sleep_grace,
                       std::chrono::milliseconds run_grace)
{
    a.name = name;
    a.sleep_grace = sleep_grace;
    a.run_grace = run_grace;
    a.arena.map();
}

constexpr auto HANG_LIMIT = 5s;
constexpr int KICKS_BEFORE_STUCK = 3;

// How the watchdog ends blocked calls: the signal it sends first, how far it then moves the clock
// at each further kick (past every time-out of the drivers under test), and what it does once a
// call stays blocked despite both (play the part of someone the call waits for); set before
// start().
struct kick_policy {
    int signal = SIGINT;
    unsigned long past_every_timeout = 0;
    std::function<void()> when_stuck;
};

class watchdog {
public:
    void watch(actor *a) { actors_.push_back(a); }

    void start(kick_policy policy)
    {
        policy_ = std::move(policy);
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }

    void begin(actor &a, const char *op)
    {
        std::lock_guard<std::mutex> lock(mu_);
        a.op = op;
        a.since = a.last_kick = clock_type::now();
        a.asleep = false;
        a.kicks = 0;
    }

    // A signal sent while the operation ran must not reach the next one.
    void end(actor &a)
    {
        std::lock_guard<std::mutex> lock(mu_);
        a.op = nullptr;
        kern::flush_signals(a.task);
    }

private:
    void run()
    {
        for (;;) {
            std::this_thread::sleep_for(500us);
            bool stuck = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (actor *a : actors_)
                    if (a->op)
                        stuck |= check(*a, clock_type::now());
            }
            if (stuck && policy_.when_stuck)
                policy_.when_stuck();
        }
    }

    // Kicks the actor when it is due; true when it stays blocked despite the kicks.
    bool check(actor &a, clock_type::time_point now)
    {
        if (now - a.since > HANG_LIMIT) {
            char detail[160];
            std::snprintf(detail, sizeof(detail), " on the %s thread: '%s' still blocked after %d kicks",
                          a.name, a.op, a.kicks);
            finding("hang", detail);
        }
        const bool sleeping = a.task->state.load() != kern::TASK_RUNNING;
        if (sleeping && !a.asleep)
            a.asleep_since = now;
        a.asleep = sleeping;
        const bool due = (sleeping && now - a.asleep_since >= a.sleep_grace) ||
                         (!sleeping && now - a.last_kick >= a.run_grace);
        if (due)
            kick(a, now);
        return a.kicks >= KICKS_BEFORE_STUCK;
    }

    // First an interrupting signal (the agent's reads wait interruptibly); from the second kick
    // on, the clock is also moved past every time-out.
    void kick(actor &a, clock_type::time_point now)
    {
        kern::send_sig(policy_.signal, a.task, 0);
        if (a.kicks++ > 0)
            kern::clock_advance(policy_.past_every_timeout);
        a.last_kick = a.asleep_since = now;
    }

    std::mutex mu_;
    std::vector<actor *> actors_;
    std::thread thread_;
    kick_policy policy_;
};

// The harness's threads run as long as the process, so their records are never destroyed: no
// exit handler may tear a condition variable or a mutex down under a running thread.
inline watchdog &g_watchdog = *new watchdog;

struct guarded {
    guarded(actor &a, const char *op) : a_(a) { g_watchdog.begin(a, op); }
    ~guarded() { g_watchdog.end(a_); }
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;
    actor &a_;
};

using job = std::function<void(actor &)>;

// A second agent thread: runs one job at a time, handed over by the fuzzing thread.
class helper_thread {
public:
    explicit helper_thread(actor &a) : a_(a) {}

    void start()
    {
        std::thread([this] { run(); }).detach();
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, 5s, [&] { return a_.task != nullptr; }))
            finding("the helper thread did not start");
    }

    // Hands the job over once the previous one is done, then gives it a moment to run into its
    // wait (or finish) so the fuzzing thread acts while it waits.
    void dispatch(job j)
    {
        drain();
        {
            std::lock_guard<std::mutex> lock(mu_);
            job_ = std::move(j);
            busy_ = true;
        }
        cv_.notify_all();
        const auto deadline = clock_type::now() + 5ms;
        while (busy() && a_.task->state.load() == kern::TASK_RUNNING && clock_type::now() < deadline)
            std::this_thread::sleep_for(50us);
    }

    // Waits for the job in progress; the watchdog ends its waits.
    void drain()
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, HANG_LIMIT + 2s, [&] { return !busy_; }))
            finding("hang: the helper thread's job never ended");
    }

private:
    bool busy()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return busy_;
    }

    void run()
    {
        kern::task_struct *me = kern::current();
        kern::get_task_struct(me);
        {
            std::lock_guard<std::mutex> lock(mu_);
            a_.task = me;
        }
        cv_.notify_all();
        for (;;) {
            job j;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return busy_ && job_; });
                j = std::move(job_);
                job_ = nullptr;
            }
            j(a_);
            {
                std::lock_guard<std::mutex> lock(mu_);
                busy_ = false;
            }
            cv_.notify_all();
        }
    }

    actor &a_;
    std::mutex mu_;
    std::condition_variable cv_;
    job job_;
    bool busy_ = false;
};

// The fuzzing thread as an actor, watched.
inline void start_fuzzing_actor(actor &a)
{
    init_actor(a, "fuzzing", 1ms, 25ms);
    a.task = kern::current();
    kern::get_task_struct(a.task);
    g_watchdog.watch(&a);
}

// A helper thread and its actor, watched. A helper waits for the fuzzing thread to serve it, so it
// is left asleep longer than the fuzzing thread (sleep_grace).
inline void start_helper(helper_thread &t, actor &a, const char *name, std::chrono::milliseconds sleep_grace)
{
    init_actor(a, name, sleep_grace, 50ms);
    t.start();
    g_watchdog.watch(&a);
}

// ---- The program's ops ----------------------------------------------------------------------

inline void close_fd(actor &who, int fd)
{
    guarded g(who, "close");
    kern::sys_close(fd);
}

// Where the program's next op runs: on the helper thread it chose, else on the fuzzing thread.
class op_target {
public:
    explicit op_target(actor &fuzzing) : fuzzing_(fuzzing) {}

    void choose(helper_thread *t) { on_ = t; }

    void perform(job j)
    {
        if (on_)
            on_->dispatch(std::move(j));
        else
            j(fuzzing_);
    }

    // Takes the handle out of its slot and closes it there (none when the slot is empty).
    void close_handle(int &slot)
    {
        const int fd = slot;
        slot = -1;
        if (fd >= 0)
            perform([fd](actor &who) { close_fd(who, fd); });
    }

private:
    actor &fuzzing_;
    helper_thread *on_ = nullptr;
};

// Runs up to max_ops ops of the input, one byte each (modulo n_ops): an op that names a helper
// thread (helper_of gives it, else null) sends the next op there; step runs every other one.
template <class HelperOf, class Step>
void run_ops(input &in, int max_ops, std::uint8_t n_ops, op_target &target, HelperOf helper_of, Step step)
{
    for (int i = 0; i < max_ops && !in.empty(); ++i) {
        const std::uint8_t code = in.u8() % n_ops;
        if (helper_thread *t = helper_of(code)) {
            target.choose(t);
            continue;
        }
        step(code);
        target.choose(nullptr);
    }
}

// ---- Handles and the calls on them -------------------------------------------------------------

// The size of an ioctl's record, as its number encodes it.
inline std::uint32_t ioc_size(unsigned cmd) { return (cmd >> 16) & 0x3FFF; }

// Read-only, write-only or both, as the input's byte chooses.
inline int open_flags(std::uint8_t how) { return how & 0x80 ? O_RDONLY : how & 0x40 ? O_WRONLY : O_RDWR; }

// Opens path into fd, closing the handle fd held first.
inline void reopen(actor &who, int &fd, const char *path, int flags)
{
    if (fd >= 0)
        close_fd(who, fd);
    guarded g(who, "open");
    fd = static_cast<int>(traced(who.name, path, static_cast<unsigned long>(flags), kern::sys_open(path, flags)));
}

template <std::size_t N>
void close_all(actor &who, int (&fds)[N])
{
    for (int &fd : fds)
        if (fd >= 0) {
            close_fd(who, fd);
            fd = -1;
        }
}

inline long guarded_ioctl(actor &who, int fd, unsigned cmd, unsigned long arg)
{
    guarded g(who, "ioctl");
    return traced(who.name, "ioctl", cmd, kern::sys_ioctl(fd, cmd, arg));
}

inline ssize_t guarded_read(actor &who, int fd, unsigned long addr, std::size_t count)
{
    guarded g(who, "read");
    return traced(who.name, "read", count, kern::sys_read(fd, reinterpret_cast<void *>(addr), count));
}

inline ssize_t guarded_write(actor &who, int fd, unsigned long addr, std::size_t count)
{
    guarded g(who, "write");
    return traced(who.name, "write", count, kern::sys_write(fd, reinterpret_cast<const void *>(addr), count));
}

// ---- Volume transfers and injected faults ----------------------------------------------------

// One transfer on a volume: where, how long, and the byte a write fills it with.
struct block_io {
    kern::sector_t sector = 0;
    std::size_t len = 0;
    std::uint8_t fill = 0;
};

inline block_io read_block_io(input &in, kern::sector_t device_len)
{
    block_io io;
    const std::uint8_t block = in.u8();
    const std::uint8_t within = in.u8();
    const std::uint8_t len = in.u8();
    const kern::sector_t blocks = (device_len + 127) / 128 + 1;   // one past the end now and then
    io.sector = (block % blocks) * 128 + (within & 0x80 ? within % 128 : 0);
    static constexpr std::size_t LENS[] = {1, 8, 128, 256, 7, 120, 136, 512};
    io.len = (len < 0xC0 ? LENS[len % std::size(LENS)] : len % 64 + 1) * 512;
    io.fill = in.u8();
    return io;
}

// Allocation, user-copy and thread faults (a kind and an argument from the input): the n-th
// (1 + arg % 48) of a kind fails, or every one from it on, or none any more.
inline void inject_fault(input &in)
{
    const std::uint8_t kind = in.u8();
    const std::uint8_t arg = in.u8();
    const unsigned long n = 1 + arg % 48;
    switch (kind % 9) {
    case 0: kern::fail_nth_alloc(kern::alloc_kind::any, n); break;
    case 1: kern::fail_nth_alloc(kern::alloc_kind::kmalloc, n); break;
    case 2: kern::fail_nth_alloc(kern::alloc_kind::vmalloc, n); break;
    case 3: kern::fail_nth_alloc(kern::alloc_kind::page, n); break;
    case 4: kern::fail_allocs_from(kern::alloc_kind::any, n); break;
    case 5: kern::fail_user_copy_nth(n); break;
    case 6: kern::fail_nth_kthread(1 + n % 3); break;
    case 7: kern::fail_user_copies_from(n); break;
    default:
        kern::clear_alloc_faults();
        kern::clear_user_faults();
        break;
    }
}

// Disk errors by sector range, the disk's queue limits and block sizes, a failing open (a kind
// and an argument from the input).
inline void change_disk(kern::sim_disk &d, input &in)
{
    const std::uint8_t kind = in.u8();
    const std::uint8_t arg = in.u8();
    const kern::sector_t start = (arg % 80) * 128;
    switch (kind % 7) {
    case 0: d.inject_error(kern::REQ_OP_READ, start, 128 * (1 + (kind >> 4))); break;
    case 1: d.inject_error(kern::REQ_OP_WRITE, start, 128 * (1 + (kind >> 4))); break;
    case 2: d.clear_errors(); break;
    case 3: d.set_max_hw_sectors(8 + arg); break;
    case 4: d.set_max_segments(static_cast<unsigned short>(1 + arg % 128)); break;
    case 5: d.fail_open(arg & 1 ? -5 : 0); break;
    default: d.set_block_sizes(arg & 1 ? 4096 : 512, arg & 2 ? 4096 : 512); break;
    }
}

// Every injected fault ends, so that nothing is refused while the host is taken down.
inline void clear_faults(kern::sim_disk &d)
{
    kern::clear_alloc_faults();
    kern::clear_user_faults();
    kern::fail_nth_kthread(0);
    d.clear_errors();
    d.fail_open(0);
}

// ---- After each input --------------------------------------------------------------------------

inline void check_nothing_left(const testsupport::host_state &before)
{
    const std::vector<std::string> leaks = testsupport::leaks_since(before, 2s);
    if (leaks.empty())
        return;
    std::string detail;
    for (const std::string &leak : leaks)
        detail += ": " + leak;
    finding("leak", detail.c_str());
}

}  // namespace fuzzhost
