// /proc: the tree and its modes, sequence files read in pieces, writes, the kernel's %p and %pK,
// removal while files are open, and the memory summary.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "kern/printk.h"
#include "kern/proc.h"
#include "kern/syscalls.h"
#include "kern/uaccess.h"

namespace {

using namespace std::chrono_literals;

// What a status file prints: `lines` lines naming the generation, so a test can tell texts apart.
struct report_config {
    // Atomic because reader threads run report_show while the test thread changes these values.
    // The defaults, 3 and 1, are what the removal test expects as expected_report(3, 1).
    std::atomic<int> lines{3};
    std::atomic<int> generation{1};
    std::atomic<int> shows{0};
    std::atomic<int> releases{0};
    // Makes a single call of report_show stop half way: the call that sees true sets it back to
    // false, so later calls run through.
    std::atomic<bool> block_show{false};
    // Released by report_show once it is inside the call; the test acquires it to know that a read
    // is in progress. show_unblock works the other way and lets that call go on.
    std::binary_semaphore show_entered{0};
    std::binary_semaphore show_unblock{0};
};

// Builds with the host's snprintf the text that report_show makes with seq_printf, so the two
// format strings must stay the same. Each step of the loop adds two lines of 20 + 1 + 16 + 1 = 38
// bytes, 76 in all, which fits the 128-byte buffer.
std::string expected_report(int lines, int generation)
{
    std::string text;
    char line[128];
    for (int i = 0; i < lines; i++) {
        std::snprintf(line, sizeof(line), "%-20s:%16d\n%-20s:%16llu\n", "line", i, "generation",
                      static_cast<unsigned long long>(generation));
        text += line;
    }
    return text;
}

// Needs m->private_data to point to a report_config, which report_open takes from the entry's
// data. An entry created without that data must not be read.
int report_show(kern::seq_file *m, void *)
{
    auto *cfg = static_cast<report_config *>(m->private_data);
    cfg->shows++;
    if (cfg->block_show.exchange(false)) {
        cfg->show_entered.release();
        cfg->show_unblock.acquire();
    }
    // Both values are read once, before the first line is printed, so one text names one
    // generation even if another thread changes it meanwhile. ReadersOnSeveralThreads depends on
    // this.
    int lines = cfg->lines;
    auto generation = static_cast<unsigned long long>(cfg->generation.load());
    for (int i = 0; i < lines; i++)
        kern::seq_printf(m, "%-20s:%16d\n%-20s:%16llu\n", "line", i, "generation", generation);
    return 0;
}

int report_open(kern::inode *ino, kern::file *filp) { return kern::single_open(filp, report_show, kern::PDE_DATA(ino)); }

int report_release(kern::inode *ino, kern::file *filp)
{
    // Goes through the entry's data, not the open file, so the config must live as long as any
    // file of this entry is open.
    auto *cfg = static_cast<report_config *>(kern::PDE_DATA(ino));
    cfg->releases++;
    return kern::single_release(ino, filp);
}

// There is no write operation here; WritesReachTheHandler uses that to get -EIO.
const kern::file_operations report_fops = {
    .llseek = kern::seq_lseek,
    .read = kern::seq_read,
    .open = report_open,
    .release = report_release,
};

// A switch like the drivers' enable_show: the first 8 bytes written must be the code.
std::atomic<int> switch_value{0};
// Stored before any check, so it also shows the length of a write that is refused.
std::atomic<size_t> switch_last_length{0};

int switch_show(kern::seq_file *m, void *)
{
    kern::seq_printf(m, "%d\n", switch_value.load());
    return 0;
}

int switch_open(kern::inode *, kern::file *filp) { return kern::single_open(filp, switch_show, nullptr); }

// Returns the full length on success though it copies only 8 bytes, so a caller has nothing left
// to send again. A write shorter than 8 bytes turns the switch off as well as failing.
ssize_t switch_write(kern::file *, const char __user *buf, size_t length, loff_t *)
{
    switch_last_length = length;
    char code[8];
    if (length < sizeof(code)) {
        switch_value = 0;
        return -EFAULT;
    }
    // copy_from_user returns the number of bytes it could not copy, so anything but 0 is a
    // failure; the switch then keeps its value.
    if (kern::copy_from_user(code, buf, sizeof(code)))
        return -EFAULT;
    // The code has no terminating NUL, so the comparison is limited to 8 bytes. "kmwtzqe7\n"
    // therefore matches too: its ninth byte is never looked at.
    switch_value = std::strncmp(code, "kmwtzqe7", sizeof(code)) == 0;
    return static_cast<ssize_t>(length);
}

const kern::file_operations switch_fops = {
    .llseek = kern::seq_lseek,
    .read = kern::seq_read,
    .write = switch_write,
    .open = switch_open,
    .release = kern::single_release,
};

// Reads the whole file in pieces of `piece` bytes.
std::string read_all(int fd, size_t piece)
{
    std::string text;
    std::vector<char> buf(piece);
    for (;;) {
        ssize_t n = kern::sys_read(fd, buf.data(), piece);
        // Reading begins at the descriptor's current offset, which lets a test read a few bytes
        // first and the rest here. An error becomes part of the text, so that the caller's
        // comparison fails and shows the code.
        if (n <= 0) {
            if (n < 0)
                text += "<error " + std::to_string(n) + ">";
            return text;
        }
        text.append(buf.data(), static_cast<size_t>(n));
    }
}

class ProcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kern::proc_mkdir("kdtest", nullptr);
        ASSERT_NE(dir_, nullptr);
        sub_ = kern::proc_mkdir("sub", dir_);
        ASSERT_NE(sub_, nullptr);
        // The entry keeps a pointer to cfg_, so it has to be removed before the fixture is
        // destroyed; TearDown does that.
        ASSERT_NE(kern::proc_create_data("report", 0444, sub_, &report_fops, &cfg_), nullptr);
        ASSERT_NE(kern::proc_create_data("switch", 0666, sub_, &switch_fops, nullptr), nullptr);
        // The switch is a global and would otherwise carry its value from one test to the next.
        switch_value = 0;
    }

    void TearDown() override
    {
        // Entries go before their directory, since removing a directory that still has entries
        // logs a warning. sub_ is null when SetUp stopped early or when a test has already removed
        // the tree.
        if (sub_) {
            kern::remove_proc_entry("switch", sub_);
            kern::remove_proc_entry("report", sub_);
            kern::remove_proc_entry("sub", dir_);
        }
        kern::remove_proc_entry("kdtest", nullptr);
        // Each test has to close every descriptor it opens, or it fails here.
        EXPECT_EQ(kern::open_fd_count(), 0);
    }

    int open_report(int flags = O_RDONLY) { return kern::sys_open("/proc/kdtest/sub/report", flags); }

    report_config cfg_;
    kern::proc_dir_entry *dir_ = nullptr;
    kern::proc_dir_entry *sub_ = nullptr;
};

TEST_F(ProcTest, TreeAndModes)
{
    // Mode 0 asks for the default; the table below expects it to come out as 0444.
    ASSERT_NE(kern::proc_create("plain", 0, sub_, &report_fops), nullptr);
    struct mode_case {
        const char *path;
        int result;
        kern::umode_t mode;
    };
    for (const mode_case &c : {mode_case{"/proc/kdtest", 0, S_IFDIR | 0555},
                               mode_case{"/proc/kdtest/sub", 0, S_IFDIR | 0555},
                               mode_case{"/proc/kdtest/sub/report", 0, S_IFREG | 0444},
                               mode_case{"/proc/kdtest/sub/switch", 0, S_IFREG | 0666},
                               mode_case{"/proc/kdtest/sub/plain", 0, S_IFREG | 0444},
                               mode_case{"/proc/kdtest/report", -ENOENT, 0},
                               mode_case{"/proc/nothing", -ENOENT, 0}}) {
        kern::umode_t mode = 0;
        EXPECT_EQ(kern::sys_stat(c.path, &mode), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(mode, c.mode) << c.path;
        }
    }

    // Names that cannot be made.
    EXPECT_EQ(kern::proc_create("report", 0444, sub_, &report_fops), nullptr);
    EXPECT_TRUE(kern::log_contains("'/proc/kdtest/sub/report' already registered"));
    EXPECT_EQ(kern::proc_mkdir("sub", dir_), nullptr);
    EXPECT_EQ(kern::proc_mkdir("a/b", dir_), nullptr);
    EXPECT_EQ(kern::proc_mkdir("", dir_), nullptr);
    // proc_create refuses a directory mode; directories come from proc_mkdir.
    EXPECT_EQ(kern::proc_create("dir", S_IFDIR | 0555, sub_, &report_fops), nullptr);

    EXPECT_EQ(kern::sys_open("/proc/kdtest/sub", O_RDONLY), -EISDIR);
    EXPECT_EQ(kern::sys_open("/proc/kdtest/sub/none", O_RDONLY), -ENOENT);
    EXPECT_EQ(kern::mknod("/proc/kdtest/node", kern::MKDEV(1, 1)), -EINVAL);

    // TearDown does not know this entry, so it must go here or "sub" would not be empty when it is
    // removed.
    kern::remove_proc_entry("plain", sub_);
    EXPECT_EQ(kern::sys_open("/proc/kdtest/sub/plain", O_RDONLY), -ENOENT);
}

TEST_F(ProcTest, TextIsMadeAtOffsetZeroAndReadInPiecesOfAnySize)
{
    cfg_.lines = 150;   // about 11 KiB: more than one page
    const std::string first = expected_report(150, 1);
    ASSERT_GT(first.size(), 2 * 4096u);
    // The text has 150 * 76 = 11400 bytes, so these sizes cover single bytes, pieces that do not
    // line up with the lines, whole pages, and one read that is larger than the text.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{20000}}) {
        int fd = open_report();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_all(fd, piece), first) << piece;
        EXPECT_EQ(kern::sys_close(fd), 0);
    }

    // A text being read does not change; reading again from 0 makes a new one.
    int fd = open_report();
    ASSERT_GE(fd, 0);
    char head[7];
    ASSERT_EQ(kern::sys_read(fd, head, sizeof(head)), 7);
    // Changed after the first 7 bytes were read: the rest must still come from the text of
    // generation 1.
    cfg_.generation = 2;
    EXPECT_EQ(std::string(head, 7) + read_all(fd, 100), first);
    EXPECT_EQ(kern::sys_read(fd, head, sizeof(head)), 0);   // at the end
    EXPECT_EQ(kern::sys_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(fd, 333), expected_report(150, 2));

    // Seeking into the text continues there.
    const std::string second = expected_report(150, 2);
    EXPECT_EQ(kern::sys_lseek(fd, 5000, SEEK_SET), 5000);
    char part[10];
    ASSERT_EQ(kern::sys_read(fd, part, sizeof(part)), 10);
    EXPECT_EQ(std::string(part, 10), second.substr(5000, 10));
    // The read moved the offset from 5000 to 5010, so going back 10 gives 5000 again.
    EXPECT_EQ(kern::sys_lseek(fd, -10, SEEK_CUR), 5000);
    ASSERT_EQ(kern::sys_read(fd, part, sizeof(part)), 10);
    EXPECT_EQ(std::string(part, 10), second.substr(5000, 10));
    EXPECT_EQ(kern::sys_lseek(fd, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(kern::sys_lseek(fd, -1, SEEK_SET), -EINVAL);
    EXPECT_EQ(kern::sys_close(fd), 0);
    // Four opens in the loop and one after it.
    EXPECT_EQ(cfg_.releases.load(), 5);
}

TEST_F(ProcTest, WritesReachTheHandler)
{
    int fd = kern::sys_open("/proc/kdtest/sub/switch", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd, 64), "0\n");

    struct write_case {
        const char *text;
        ssize_t result;
        int value;
    };
    // The order matters: both refused or wrong codes follow an accepted one, so each has to turn
    // the switch from 1 back to 0.
    for (const write_case &c : {write_case{"kmwtzqe7\n", 9, 1},
                                write_case{"abc", -EFAULT, 0},
                                write_case{"kmwtzqe7", 8, 1},
                                write_case{"kmwtzqe8", 8, 0}}) {
        EXPECT_EQ(kern::sys_write(fd, c.text, std::strlen(c.text)), c.result) << c.text;
        EXPECT_EQ(switch_last_length.load(), std::strlen(c.text));
        // The read before left the offset at the end; going back to 0 makes switch_show run again
        // with the new value.
        EXPECT_EQ(kern::sys_lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(read_all(fd, 64), std::to_string(c.value) + "\n") << c.text;
    }
    EXPECT_EQ(kern::sys_close(fd), 0);

    // A read-only open cannot write; a file without a write operation answers -EIO.
    fd = kern::sys_open("/proc/kdtest/sub/switch", O_RDONLY);
    EXPECT_EQ(kern::sys_write(fd, "kmwtzqe7", 8), -EBADF);
    EXPECT_EQ(kern::sys_close(fd), 0);
    fd = open_report(O_RDWR);
    EXPECT_EQ(kern::sys_write(fd, "kmwtzqe7", 8), -EIO);
    EXPECT_EQ(kern::sys_close(fd), 0);
}

TEST_F(ProcTest, RemovalWaitsForCallsInProgressAndReleasesOpenFiles)
{
    // Two open files in different states: one that has never been read, and one that will be
    // inside report_show when the entry is removed.
    int idle = open_report();
    int busy = open_report();
    ASSERT_GE(idle, 0);
    ASSERT_GE(busy, 0);

    // Must be set before the reader starts. Otherwise report_show could run through without
    // releasing show_entered, and the acquire below would wait for ever.
    cfg_.block_show = true;
    std::string busy_text;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n = kern::sys_read(busy, buf, sizeof(buf));
        busy_text = n < 0 ? "error" : std::string(buf, static_cast<size_t>(n));
    });
    // The removal may start only when the read is inside report_show; if it came first, the read
    // would find the entry gone.
    cfg_.show_entered.acquire();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        kern::remove_proc_entry("report", sub_);
        removed = true;
    });
    // Gives a removal that does not wait the time to finish and be noticed. One that waits passes
    // however the threads are scheduled.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load());   // waits for the read in progress
    EXPECT_EQ(cfg_.releases.load(), 0);
    cfg_.show_unblock.release();
    remover.join();
    reader.join();

    EXPECT_EQ(busy_text, expected_report(3, 1));
    EXPECT_EQ(cfg_.releases.load(), 2);   // both open files released by the removal
    char buf[16];
    EXPECT_EQ(kern::sys_read(idle, buf, sizeof(buf)), -EIO);
    EXPECT_EQ(kern::sys_close(idle), 0);
    EXPECT_EQ(kern::sys_close(busy), 0);
    EXPECT_EQ(cfg_.releases.load(), 2);   // and not again at close
    EXPECT_EQ(open_report(), -ENOENT);
    // Puts back the entry that TearDown removes.
    ASSERT_NE(kern::proc_create_data("report", 0444, sub_, &report_fops, &cfg_), nullptr);
}

TEST_F(ProcTest, RemovingADirectoryWithEntriesWarns)
{
    kern::log_clear();
    kern::remove_proc_entry("kdtest", nullptr);
    EXPECT_TRUE(kern::log_contains("removing non-empty directory '/proc/kdtest'"));
    EXPECT_EQ(kern::sys_open("/proc/kdtest/sub/report", O_RDONLY), -ENOENT);
    // The entry went with its parent, so the pointer must not be used again; null makes TearDown
    // skip the entries below "kdtest".
    sub_ = nullptr;
    ASSERT_NE(kern::proc_mkdir("kdtest", nullptr), nullptr);   // for TearDown

    kern::remove_proc_entry("missing", nullptr);
    EXPECT_TRUE(kern::log_contains("remove_proc_entry: no entry 'missing'"));
}

TEST_F(ProcTest, ReadersOnSeveralThreads)
{
    cfg_.lines = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run. It gives piece
        // sizes of 13, 113, 213 and 313 bytes, so each text of 40 * 76 = 3040 bytes takes several
        // reads.
        readers.emplace_back([&, t] {
            for (int r = 0; r < 50; r++) {
                int fd = open_report();
                std::string text = read_all(fd, static_cast<size_t>(13 + t * 100));
                kern::sys_close(fd);
                // Either generation is right, but a text that mixes the two, or is cut short,
                // counts as wrong.
                if (text != expected_report(40, 1) && text != expected_report(40, 2))
                    wrong++;
            }
        });
    }
    for (int r = 0; r < 100; r++)
        cfg_.generation = 1 + r % 2;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------------------------

std::string kformat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Passes its arguments to the kernel's formatter and returns the result, cut to 255 characters.
// The format attribute on the declaration has the compiler check the arguments as for printf.
std::string kformat(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    kern::kernel_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

class PointerFormat : public ::testing::Test {
protected:
    // Both settings are global, so they are put back after each test, also when an assertion has
    // ended it early.
    void TearDown() override
    {
        kern::set_kptr_restrict(1);
        kern::set_current_privileged(false);
    }
};

TEST_F(PointerFormat, PlainPointersPrintRawInSixteenDigits)
{
    const void *p = reinterpret_cast<const void *>(0xffff88003a1b2c00UL);
    const void *small = reinterpret_cast<const void *>(0x1234UL);
    EXPECT_EQ(kformat("%p", p), "ffff88003a1b2c00");
    EXPECT_EQ(kformat("[%p]", small), "[0000000000001234]");
    // Null is padded with spaces to the same 16 columns: 10 spaces and the 6 characters of
    // "(null)".
    EXPECT_EQ(kformat("%p.", static_cast<void *>(nullptr)), "          (null).");
    EXPECT_EQ(kformat("%-8p|", static_cast<void *>(nullptr)), "(null)  |");
    // A width in the format replaces the default 16 digits, and the padding is then spaces: 16 of
    // them before "1234".
    EXPECT_EQ(kformat("%20p|", small), "                1234|");
    EXPECT_EQ(kformat("%pS|", small), "0000000000001234|");   // extension letters are consumed
    EXPECT_EQ(kformat("%-20s:%p\n", "autorecovery_addr", small), "autorecovery_addr   :0000000000001234\n");
}

TEST_F(PointerFormat, RestrictedPointersAreHiddenFromUnprivilegedReaders)
{
    const void *p = reinterpret_cast<const void *>(0xffffffffa0001234UL);
    const std::string raw = "ffffffffa0001234";
    const std::string zeros(16, '0');
    struct restrict_case {
        int level;
        bool privileged;
        std::string shown;
    };
    // Level 0 shows the address to everyone, level 1 only to a privileged reader, level 2 to
    // nobody. Plain %p is checked in each case and stays raw.
    for (const restrict_case &c : {restrict_case{0, false, raw}, restrict_case{1, false, zeros},
                                   restrict_case{1, true, raw}, restrict_case{2, true, zeros}}) {
        kern::set_kptr_restrict(c.level);
        kern::set_current_privileged(c.privileged);
        EXPECT_EQ(kformat("%pK", p), c.shown) << c.level << c.privileged;
        EXPECT_EQ(kformat("%p", p), raw);
    }
    kern::set_kptr_restrict(0);
    // Unlike %p, %pK prints a null pointer as zeros and not as "(null)", even at level 0.
    EXPECT_EQ(kformat("%pK", static_cast<void *>(nullptr)), zeros);
}

TEST_F(PointerFormat, OtherConversionsFollowPrintf)
{
    long long big = -1234567890123LL;
    size_t sz = 4096;
    char expected[256];
    // The host's snprintf gives the reference. Among the cases, %*d takes its width 6 from the
    // arguments and prints -7 as "    -7", and %hhu reduces 300 to 300 - 256 = 44.
    std::snprintf(expected, sizeof(expected), "%5d|%-5s|%x|%lu|%zu|%c|%%|%.3s|%lld|%08.3f|%*d|%hhu|%s",
                  42, "ab", 255u, 77ul, sz, 'z', "abcdef", big, 3.14159, 6, -7, 300, "end");
    EXPECT_EQ(kformat("%5d|%-5s|%x|%lu|%zu|%c|%%|%.3s|%lld|%08.3f|%*d|%hhu|%s", 42, "ab", 255u, 77ul, sz,
                      'z', "abcdef", big, 3.14159, 6, -7, 300, "end"),
              expected);
    EXPECT_EQ(kformat("%-20s:%16llu\n", "gthrough", 1747626ULL), "gthrough            :         1747626\n");
    EXPECT_EQ(kformat("%-20s:%8u%8u\n", "dev(major,minor)", 8u, 17u), "dev(major,minor)    :       8      17\n");
    // volatile keeps the compiler from knowing at compile time that the %s argument is null.
    const char *volatile no_string = nullptr;
    EXPECT_EQ(kformat("%s", no_string), "(null)");

    char tiny[5];
    // The result is the length of the full text, 16, not what fitted. The 5 bytes hold the first 4
    // of the 10 padding spaces and the terminating NUL.
    EXPECT_EQ(kern::kernel_snprintf(tiny, sizeof(tiny), "%p", static_cast<void *>(nullptr)), 16);
    EXPECT_STREQ(tiny, "    ");
}

// ---------------------------------------------------------------------------------------------

TEST(Meminfo, HostFiguresOrTheOnesATestSets)
{
    kern::sysinfo host;
    kern::si_meminfo(&host);
    EXPECT_EQ(host.mem_unit, 4096u);
    EXPECT_GT(host.totalram, 0u);
    EXPECT_LE(host.freeram, host.totalram);

    kern::sysinfo fixed;
    fixed.totalram = 1000;
    fixed.freeram = 250;
    fixed.bufferram = 17;
    // From here si_meminfo reports these figures to every caller, until set_meminfo(nullptr)
    // returns it to the host's.
    kern::set_meminfo(&fixed);
    kern::sysinfo got;
    kern::si_meminfo(&got);
    EXPECT_EQ(got.totalram, 1000u);
    EXPECT_EQ(got.freeram, 250u);
    EXPECT_EQ(got.bufferram, 17u);
    EXPECT_EQ(got.mem_unit, 4096u);

    kern::set_meminfo(nullptr);
    kern::si_meminfo(&got);
    // Only the total is compared with the first reading, as the host's free memory can change
    // between two calls.
    EXPECT_EQ(got.totalram, host.totalram);
}

}  // namespace
