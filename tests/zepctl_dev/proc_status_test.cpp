// The /proc/zep/backup status files: the switch and its access code, and the exact text of
// global_info, sess_info and meminfo.

#include <cstdarg>

#include "dev_fixture.h"

namespace devtest {
namespace {

// Drives the status files from user space, the way a reader or an agent would: a test writes the
// access code to the switch, builds state through control handles, then compares whole files with
// text assembled from the same printf formats. Printing depends on the switch, so the tests that
// need output turn it on first. The switch, the access code, the privilege flag and the kptr
// setting are shared by all the tests, which is why the fixture puts settings back after each one.
constexpr const char *GLOBAL = "/proc/zep/backup/global_info";
constexpr const char *SESS = "/proc/zep/backup/sess_info";
constexpr const char *SWITCH = "/proc/zep/backup/enable_show";
constexpr const char *MEM = "/proc/zep/backup/meminfo";

// Declared apart from its definition to carry the format attribute: the compiler then checks the
// arguments from the second one on against the format string, so a wrong width or length modifier
// shows up at build time.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    // Longer output would be cut to 511 characters. The longest text built here in one call is the
    // four lines of global_info, 4 * 38 = 152 characters.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

class ProcStatus : public DevTest {
protected:
    // Runs after a failed ASSERT as well, so a test that stops halfway cannot leave its own access
    // code, privilege or kptr level to the next one. The base teardown comes last.
    void TearDown() override
    {
        EXPECT_EQ(zep_set_access_code("kmwtzqe7"), 0);
        kern::set_current_privileged(false);
        kern::set_kptr_restrict(1);
        DevTest::TearDown();
    }

    // Passes size() and not a C string length, so text with a NUL inside reaches the file whole.
    // Returns the byte count or a negative errno.
    static long write_switch(const std::string &text) { return write_file(SWITCH, text.data(), text.size()); }
    // Nine is the eight-character code plus the newline. A failed ASSERT leaves only this helper;
    // the calling test runs on.
    static void switch_on() { ASSERT_EQ(write_switch("kmwtzqe7\n"), 9); }
};

TEST_F(ProcStatus, TreeAndModes)
{
    struct row {
        const char *path;
        kern::umode_t mode;
    };
    const row rows[] = {
        {"/proc/zep", S_IFDIR},
        {"/proc/zep/backup", S_IFDIR},
        {GLOBAL, S_IFREG | 0444},
        {SESS, S_IFREG | 0444},
        {SWITCH, S_IFREG | 0666},
        {MEM, S_IFREG | 0444},
    };
    for (const row &r : rows) {
        kern::umode_t mode = 0;
        ASSERT_EQ(kern::sys_stat(r.path, &mode), 0) << r.path;
        // For directories only the type is compared, for files the type and the permission bits
        // together.
        if (S_ISDIR(r.mode))
            EXPECT_TRUE(S_ISDIR(mode)) << r.path;
        else
            EXPECT_EQ(mode, r.mode) << r.path;
    }
}

TEST_F(ProcStatus, AfterLoadOnlyTheSwitchPrints)
{
    // With a session and a snapshot in place, the empty files below are due to the switch and not
    // to a lack of data.
    const int fd = open_ctl();
    ASSERT_EQ(install(fd, 1), 0);
    ASSERT_EQ(take(fd, 1), 0);
    EXPECT_EQ(read_file(GLOBAL), "");
    EXPECT_EQ(read_file(SESS), "");
    EXPECT_EQ(read_file(MEM), "");
    EXPECT_EQ(read_file(SWITCH), "0\n");
}

TEST_F(ProcStatus, TheSwitchFollowsTheAccessCode)
{
    struct row {
        const char *name;
        std::string text;
        long result;
        const char *after;
    };
    // The rows run in order on one switch, so the short and wrong codes that follow a "1" show it
    // being turned off. Only the first eight bytes count, and case matters. Eight or more bytes
    // are accepted in full even when they do not match; fewer give -14 and still turn it off. The
    // NUL row splits its literal because "\07" would be read as one octal escape.
    const row rows[] = {
        {"code and newline", std::string("kmwtzqe7\n"), 9, "1\n"},
        {"three bytes", std::string("abc"), -14, "0\n"},
        {"code alone", std::string("kmwtzqe7"), 8, "1\n"},
        {"another code", std::string("kmwtzqe8"), 8, "0\n"},
        {"code with more after it", std::string("kmwtzqe7 and more"), 17, "1\n"},
        {"seven bytes of it", std::string("kmwtzqe"), -14, "0\n"},
        {"code in upper case", std::string("KMWTZQE7"), 8, "0\n"},
        {"a NUL among the eight bytes", std::string("kmwtzqe\0" "7", 9), 9, "0\n"},
        {"the code again", std::string("kmwtzqe7\n"), 9, "1\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(write_switch(r.text), r.result);
        EXPECT_EQ(read_file(SWITCH), r.after);
    }
    // A write whose bytes cannot be read leaves the switch as it was.
    const int fd = kern::sys_open(SWITCH, O_WRONLY);
    ASSERT_GE(fd, 3);
    // The same -14 as for a short write, but with the opposite effect: a short write turns the
    // switch off, while here it keeps the "1" of the last row.
    EXPECT_EQ(kern::sys_write(fd, reinterpret_cast<const void *>(BAD_UPTR), 9), -14);
    kern::sys_close(fd);
    EXPECT_EQ(read_file(SWITCH), "1\n");

    // The code is a setting of eight characters.
    EXPECT_EQ(zep_set_access_code("abc"), -22);
    EXPECT_EQ(zep_set_access_code("abcdefghi"), -22);
    EXPECT_EQ(zep_set_access_code(nullptr), -22);
    // A refused setting keeps the former code. The switch was already on, but a mismatch would
    // have turned it off, so the "1" proves the match.
    EXPECT_EQ(write_switch("kmwtzqe7\n"), 9);
    EXPECT_EQ(read_file(SWITCH), "1\n");
    EXPECT_EQ(zep_set_access_code("Zq3!r9_x"), 0);
    // The replaced code is now just eight wrong bytes: the write succeeds and the switch goes off.
    EXPECT_EQ(write_switch("kmwtzqe7\n"), 9);
    EXPECT_EQ(read_file(SWITCH), "0\n");
    EXPECT_EQ(write_switch("Zq3!r9_x"), 8);
    EXPECT_EQ(read_file(SWITCH), "1\n");
    EXPECT_EQ(read_file(GLOBAL).empty(), false);
}

TEST_F(ProcStatus, GlobalInfoHidesTheAddressFromUnprivilegedReaders)
{
    switch_on();
    const int fd = open_ctl();
    ASSERT_EQ(set_paras(fd, 4, 2, 100, 0xffffffff81234560ull), 0);
    // The gthrough value is converted with integer division: 100 * 1048576 / 60 prints as 1747626.
    // The address needs no width, being 16 digits already.
    auto expected = [](const char *address) {
        return fmt("%-20s:%16d\n%-20s:%16d\n%-20s:%16llu\n%-20s:%s\n", "queue_depth", 4, "pre_queue_depth", 2,
                   "gthrough", 100ull * 1048576 / 60, "autorecovery_addr", address);
    };
    // Level 1 shows the address to privileged readers only, 2 hides it from everyone and 0 shows
    // it to everyone. Level 2 is therefore tried with privilege and level 0 without.
    kern::set_kptr_restrict(1);
    kern::set_current_privileged(false);
    EXPECT_EQ(read_file(GLOBAL), expected("0000000000000000"));
    kern::set_current_privileged(true);
    EXPECT_EQ(read_file(GLOBAL), expected("ffffffff81234560"));
    kern::set_kptr_restrict(2);
    EXPECT_EQ(read_file(GLOBAL), expected("0000000000000000"));
    kern::set_kptr_restrict(0);
    kern::set_current_privileged(false);
    EXPECT_EQ(read_file(GLOBAL), expected("ffffffff81234560"));
    // Switched off, it prints nothing again.
    ASSERT_EQ(write_switch("off-code"), 8);
    EXPECT_EQ(read_file(GLOBAL), "");
}

TEST_F(ProcStatus, SessionInfoListsTheNewerSessionFirst)
{
    switch_on();
    const int a = open_ctl();
    const int w = open_ctl();
    const int b = open_ctl();
    // Partition 1 gets an installer, a worker and a snapshot; partition 2 is only installed. That
    // gives the two blocks different values in most fields.
    ASSERT_EQ(install(a, 1), 0);
    ASSERT_EQ(init(w, 1), 0);
    ASSERT_EQ(take(w, 1), 0);
    ASSERT_EQ(install(b, 2), 0);
    const unsigned major = disk->major();

    // Builds one session's block. The fields written as literals have the same value in both
    // sessions.
    auto block = [&](unsigned status, unsigned long long start, unsigned long long len, unsigned bitmap,
                     unsigned minor, unsigned request_status, unsigned partno, unsigned pid) {
        std::string t = "===================session begin==================\n";
        t += fmt("%-20s:%16u\n", "status", status);
        t += fmt("%-20s:%16llu\n", "sect_start", start);
        t += fmt("%-20s:%16llu\n", "sect_len", len);
        t += fmt("%-20s:%16u\n", "bitmap_len", bitmap);
        t += fmt("%-20s:%16u\n", "sess_zepssbd_minor", minor);
        t += fmt("%-20s:%16u\n", "sess_change_count", 0u);
        t += fmt("%-20s:%16lld\n", "sess_request_pos", -1LL);
        t += fmt("%-20s:%16u\n", "flush_status", 0u);
        t += fmt("%-20s:%16u\n", "request_status", request_status);
        // Two columns of 8 fill the same 16 characters as the single values on the other lines.
        t += fmt("%-20s:%8u%8u\n", "dev(major,minor)", major, partno);
        // Stays 1 for partition 1 too, although both the installing and the worker handle are
        // attached to it.
        t += fmt("%-20s:%16u\n", "sess_usercnt", 1u);
        t += fmt("%-20s:%16u\n", "pid_work", pid);
        t += fmt("%-20s:%16u\n", "pid_monitor", 0u);
        t += "===================session end==================\n";
        return t;
    };
    // No take has run on this session, so its start, length and bitmap are still 0, and with no
    // init its pid_work is 0.
    const std::string newer = block(SESS_INIT, 0, 0, 0, 2, REQ_IDLE, 2, 0);
    const std::string older = block(SESS_SNAPSHOT, P1_START, P1_LEN, P1_BITMAP, 1, REQ_SNAPSHOT_TAKEN, 1,
                                    static_cast<unsigned>(kern::current()->pid));
    EXPECT_EQ(read_file(SESS), newer + older);

    // This session has no worker, so uninstall removes it from the list at once.
    ASSERT_EQ(ioc(b, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(read_file(SESS), older);
    // Here a worker is marked: uninstall only stops the session, and the worker's exit then takes
    // it off the list.
    ASSERT_EQ(ioc(a, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    ASSERT_EQ(ioc(w, ZEPCTL_IOC_EXIT_DEV), 0);
    EXPECT_EQ(read_file(SESS), "");
}

TEST_F(ProcStatus, MemInfoSumsTheBitmapsAndTheBlockUnits)
{
    switch_on();
    kern::sysinfo si{};
    // Counts are in pages of 4 KB, so 1000, 300 and 25 are printed as 4000, 1200 and 100.
    si.totalram = 1000;
    si.freeram = 300;
    si.bufferram = 25;
    kern::set_meminfo(&si);
    const int a = open_ctl();
    const int b = open_ctl();
    ASSERT_EQ(install(a, 1), 0);
    ASSERT_EQ(install(b, 2), 0);
    ASSERT_EQ(take(a, 1, ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK), 0);
    ASSERT_EQ(take(b, 2, ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK), 0);
    ASSERT_EQ(find_session(1)->zepbitmap_len, P1_BITMAP);
    ASSERT_EQ(find_session(2)->zepbitmap_len, P2_BITMAP);

    auto expected = [](unsigned bu, unsigned long long bitmap, unsigned long long pages) {
        std::string t = "===================system meminfo==================\n";
        t += fmt("%-20s:%16lu\n", "totalram(KB)", 4000ul);
        t += fmt("%-20s:%16lu\n", "freeram(KB)", 1200ul);
        t += fmt("%-20s:%16lu\n", "Buffer(KB)", 100ul);
        t += fmt("%-20s:%16lu\n", "Page_size(KB)", 4ul);
        t += "===================zepctl meminfo==================\n";
        t += fmt("%-20s:%16u\n", "bu_count", bu);
        t += fmt("%-20s:%16llu\n", "total_bitmap_len", bitmap);
        t += fmt("%-20s:%16llu\n", "total_page_usage", pages);
        return t;
    };
    // Each bound session adds twice its zepbitmap_len, as the later check with one session left
    // shows.
    EXPECT_EQ(read_file(MEM), expected(0, 2000, 0));
    // The counter is set by hand and put back before the comparison, so the checks below see 0
    // again. Five units make 80 pages, 16 for each.
    g_bu_count = 5;
    const std::string with_units = read_file(MEM);
    g_bu_count = 0;
    EXPECT_EQ(with_units, expected(5, 2000, 80));

    // Only sessions bound to their volume count.
    ASSERT_EQ(ioc(b, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(read_file(MEM), expected(0, 2 * P1_BITMAP, 0));
    ASSERT_EQ(ioc(a, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    // With no session left the headings and the system figures are still printed; only the totals
    // drop to 0.
    EXPECT_EQ(read_file(MEM), expected(0, 0, 0));
}

TEST_F(ProcStatus, FilesGoWithTheModule)
{
    // Turned on before the unload, so the "0" after loading again shows a fresh state and not one
    // that was never changed.
    switch_on();
    EXPECT_EQ(read_file(SWITCH), "1\n");
    ASSERT_EQ(kern::unload_module(&zepctl_module), 0);
    EXPECT_EQ(kern::sys_open(SWITCH, O_RDONLY), -ENOENT);
    EXPECT_EQ(kern::sys_open("/proc/zep", O_RDONLY), -ENOENT);
    // Loaded again, the switch starts off.
    ASSERT_EQ(kern::load_module(&zepctl_module), 0);
    EXPECT_EQ(read_file(SWITCH), "0\n");
    EXPECT_EQ(read_file(GLOBAL), "");
}

}  // namespace
}  // namespace devtest
