// Copies to and from "user" memory that may be bad or partly unmapped.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kern/uaccess.h"

using namespace kern;

namespace {

// Two pages mapped, then the second unmapped (or made read-only): a range crossing into it.
class HalfMapped : public testing::Test {
protected:
    // A fatal failure in here keeps gtest from running the test body, so the tests can rely on
    // base_ pointing to two filled pages.
    void SetUp() override
    {
        void *p = mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<char *>(p);
        std::memset(base_, 'u', 2 * PAGE_SIZE);
    }
    // Covers both pages even when a test has already unmapped the second: munmap does not treat a
    // gap in the range as an error.
    void TearDown() override { munmap(base_, 2 * PAGE_SIZE); }
    void unmap_second() { ASSERT_EQ(munmap(base_ + PAGE_SIZE, PAGE_SIZE), 0); }
    void protect_second() { ASSERT_EQ(mprotect(base_ + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0); }
    char *base_ = nullptr;
};

}  // namespace

TEST_F(HalfMapped, CopyFromUserReturnsTheUnmappedHalfAndZeroFillsIt)
{
    unmap_second();
    constexpr unsigned long half = 1000;
    std::vector<char> to(2 * half, 'k');
    // The range starts 1000 bytes before the page boundary and ends 1000 bytes after it. The first
    // 1000 bytes arrive, and the return value is the number that did not.
    unsigned long left = copy_from_user(to.data(), base_ + PAGE_SIZE - half, 2 * half);
    EXPECT_EQ(left, half);
    for (unsigned long i = 0; i < half; ++i) ASSERT_EQ(to[i], 'u') << i;
    for (unsigned long i = half; i < 2 * half; ++i) ASSERT_EQ(to[i], 0) << i;
}

TEST_F(HalfMapped, CopyToUserStopsAtTheUnmappedPage)
{
    unmap_second();
    std::vector<char> from(3000, 'k');
    // 1000 of the 3000 bytes fit before the boundary, so 2000 are reported as not copied.
    EXPECT_EQ(copy_to_user(base_ + PAGE_SIZE - 1000, from.data(), from.size()), 2000u);
    EXPECT_EQ(base_[PAGE_SIZE - 1000], 'k');
    EXPECT_EQ(base_[PAGE_SIZE - 1], 'k');
    // The byte just before the range shows that the copy did not start too early.
    EXPECT_EQ(base_[PAGE_SIZE - 1001], 'u');
}

TEST_F(HalfMapped, CopyToUserStopsAtAReadOnlyPage)
{
    protect_second();
    std::vector<char> from(2 * PAGE_SIZE, 'k');
    // The first page is written in full and the second not at all, which leaves exactly one page
    // uncopied.
    EXPECT_EQ(copy_to_user(base_, from.data(), from.size()), PAGE_SIZE);
    EXPECT_EQ(base_[0], 'k');
    EXPECT_EQ(base_[PAGE_SIZE], 'u');
    std::vector<char> back(2 * PAGE_SIZE);
    EXPECT_EQ(copy_from_user(back.data(), base_, back.size()), 0u);  // still readable
}

TEST_F(HalfMapped, ClearUserStopsAtTheUnmappedPage)
{
    unmap_second();
    // The range starts at offset 10 and is one page long, so its last 10 bytes lie in the unmapped
    // page.
    EXPECT_EQ(clear_user(base_ + 10, PAGE_SIZE), 10u);
    EXPECT_EQ(base_[9], 'u');
    EXPECT_EQ(base_[10], 0);
    EXPECT_EQ(base_[PAGE_SIZE - 1], 0);
}

TEST(UserCopy, RoundTripOfALargeBuffer)
{
    // 65560 is 64 KiB plus 24 bytes, so the copy does not end on a page boundary.
    std::vector<unsigned char> user(65560), kernel(65560), back(65560);
    for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(copy_from_user(kernel.data(), user.data(), user.size()), 0u);
    EXPECT_EQ(kernel, user);
    EXPECT_EQ(copy_to_user(back.data(), kernel.data(), kernel.size()), 0u);
    EXPECT_EQ(back, user);
    // A length of zero is a success and reports nothing left.
    EXPECT_EQ(copy_from_user(kernel.data(), user.data(), 0), 0u);
}

TEST(UserCopy, NullTinyAndWrappingAddressesFail)
{
    char buf[16];
    std::memset(buf, 'k', sizeof(buf));
    const struct {
        unsigned long addr;
        // The cases are null, low addresses up to the second 4 KiB page, a range whose end wraps
        // round (start 2^64 - 5 plus 16 gives 11) and one that runs past 2^47.
        unsigned long n;
    } rows[] = {{0, 16}, {8, 8}, {4096, 16}, {~0UL - 4, 16}, {0x00007ffffffffff0UL, 64}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.addr);
        auto *p = reinterpret_cast<void *>(r.addr);
        EXPECT_FALSE(access_ok(p, r.n));
        // The length is cut to 16 because buf is no larger. The last row asks access_ok about 64
        // bytes but copies only 16.
        EXPECT_EQ(copy_from_user(buf, p, r.n < 16 ? r.n : 16), r.n < 16 ? r.n : 16);
        // A refused address zero-fills the destination just as a fault in the middle of a copy
        // does, so the caller never sees stale bytes.
        EXPECT_EQ(buf[0], 0);  // zero-filled
        EXPECT_EQ(copy_to_user(p, buf, 8), 8u);
    }
    EXPECT_TRUE(access_ok(VERIFY_WRITE, buf, sizeof(buf)));
}

TEST(UserCopy, GetAndPutUser)
{
    unsigned int user_value = 0x1234;
    int x = 0;
    EXPECT_EQ(get_user(x, &user_value), 0);
    EXPECT_EQ(x, 0x1234);
    EXPECT_EQ(put_user(77, &user_value), 0);
    EXPECT_EQ(user_value, 77u);
    x = 5;
    // On failure x is set to 0 and does not keep its 5, so a caller that ignores the result does
    // not go on with the old value.
    EXPECT_EQ(get_user(x, reinterpret_cast<const int *>(16)), -EFAULT);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(put_user(1, reinterpret_cast<long *>(16)), -EFAULT);
}

TEST(UserCopy, InjectedFaultsReportEverythingUncopied)
{
    char user[32] = "abcdefgh", kern_buf[32];
    // Counts copies from this point: the first one succeeds and the second fails. The fault is
    // then used up, so the third succeeds again.
    fail_user_copy_nth(2);
    EXPECT_EQ(copy_from_user(kern_buf, user, 8), 0u);
    std::memset(kern_buf, 'x', sizeof(kern_buf));
    // An injected fault copies nothing at all, so all 8 bytes are reported and the 'x' filler is
    // replaced by zeros.
    EXPECT_EQ(copy_from_user(kern_buf, user, 8), 8u);
    EXPECT_EQ(kern_buf[0], 0);
    EXPECT_EQ(copy_from_user(kern_buf, user, 8), 0u);  // one shot

    unsigned long attempts = user_copy_attempts();
    // Unlike the one-shot fault above, this one keeps failing every copy, in both directions,
    // until it is cleared.
    fail_user_copies_from(1);
    EXPECT_EQ(copy_to_user(user, kern_buf, 4), 4u);
    EXPECT_EQ(copy_from_user(kern_buf, user, 4), 4u);
    clear_user_faults();
    EXPECT_EQ(copy_to_user(user, kern_buf, 4), 0u);
    // Failed copies count as attempts too: two injected failures and one success make 3.
    EXPECT_EQ(user_copy_attempts() - attempts, 3u);
}

namespace {

// A run of user pages filled with a known pattern, any of which can be unmapped or have its
// protection changed.
class user_pages {
public:
    explicit user_pages(unsigned long count) : count_(count)
    {
        void *p = mmap(nullptr, count * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A constructor cannot report failure through an ASSERT, so base_ stays null. Tests must
        // check ok() before they touch the pages.
        if (p == MAP_FAILED) return;
        base_ = static_cast<char *>(p);
        for (unsigned long i = 0; i < count * PAGE_SIZE; ++i) base_[i] = pattern(i);
    }
    ~user_pages()
    {
        // Unmaps the whole run, including pages a test has already removed, which munmap accepts.
        if (base_) munmap(base_, count_ * PAGE_SIZE);
    }
    // The object owns its mapping. A copy would unmap the same range a second time.
    user_pages(const user_pages &) = delete;
    user_pages &operator=(const user_pages &) = delete;

    // The values run from 'A' to 'W', so they never equal the zero fill or the lower-case fillers.
    // The period of 23 does not divide a page: with 4096-byte pages, page 1 starts at 'A' + 2 =
    // 'C', and data taken from the wrong page shows up.
    static char pattern(unsigned long i) { return static_cast<char>('A' + i % 23); }
    bool ok() const { return base_ != nullptr; }
    char *base() const { return base_; }
    char *page(unsigned long i) const { return base_ + i * PAGE_SIZE; }
    bool unmap(unsigned long i) { return munmap(page(i), PAGE_SIZE) == 0; }
    bool protect(unsigned long i, int prot) { return mprotect(page(i), PAGE_SIZE, prot) == 0; }

private:
    unsigned long count_;
    char *base_ = nullptr;
};

// The first two kinds stop reading and writing alike. A read-only page stops only writes, so a
// copy from it must succeed in full.
enum class hole { unmapped, no_access, read_only };

const char *hole_name(hole h)
{
    switch (h) {
    case hole::unmapped: return "unmapped";
    case hole::no_access: return "PROT_NONE";
    case hole::read_only: return "read-only";
    }
    // Reached only for a value outside the enum, since every enumerator returns above.
    return "?";
}

// The result must be checked: if the hole was not made, the page is still good and the expected
// counts would be wrong.
bool make_hole(user_pages &u, unsigned long page, hole h)
{
    switch (h) {
    case hole::unmapped: return u.unmap(page);
    case hole::no_access: return u.protect(page, PROT_NONE);
    case hole::read_only: return u.protect(page, PROT_READ);
    }
    return false;
}

// Whether this build copies through process_vm_* only (sanitizer and fuzzing builds).
constexpr bool exact_path_only()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
    // GCC announces its sanitizers through predefined macros like these.
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // Clang can be asked through __has_feature. The question sits in an inner #if because a
    // compiler without that feature could not parse it as part of the condition above.
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace

TEST(UserCopy, PlainBuildsCopyWithoutASystemCallAndSanitizerBuildsThroughTheExactPath)
{
    char user[64] = {}, k[64] = {};
    EXPECT_EQ(copy_from_user(k, user, sizeof(k)), 0u);
    // Compares the two answers in both directions: a plain build must report the guard, and a
    // build limited to the exact path must not.
    EXPECT_EQ(user_copies_guarded(), !exact_path_only());
}

// Every size from one byte to past 64 KiB, at offsets that put the range at, just after and just
// before a page boundary: everything is copied and nothing beside the range is touched.
TEST(UserCopy, GoodRangesOfEverySizeAndAlignment)
{
    constexpr unsigned long pages = 20;
    const unsigned long sizes[] = {1, 7, 64, PAGE_SIZE - 1, PAGE_SIZE, PAGE_SIZE + 1, 3 * PAGE_SIZE + 5, 65536, 65536 + 13};
    const unsigned long offsets[] = {0, 1, PAGE_SIZE - 1, PAGE_SIZE - 8};
    for (unsigned long size : sizes) {
        for (unsigned long offset : offsets) {
            SCOPED_TRACE("size " + std::to_string(size) + " offset " + std::to_string(offset));
            // Fresh pages for every combination, because the clear at the end of the previous one
            // wiped part of the pattern.
            user_pages u(pages);
            ASSERT_TRUE(u.ok());
            // The largest case ends at 65549 + 4095 = 69644, which is well inside the 81920 bytes
            // of 20 pages.
            ASSERT_LT(offset + size, pages * PAGE_SIZE);  // a byte after the range to check
            char *user = u.base() + offset;

            // One spare byte on each side of the destination. The copy goes to index 1, so an
            // overrun at either end would change a 'k'.
            std::vector<char> k(size + 2, 'k');
            EXPECT_EQ(copy_from_user(k.data() + 1, user, size), 0u);
            EXPECT_EQ(k.front(), 'k');
            EXPECT_EQ(k.back(), 'k');
            for (unsigned long i = 0; i < size; ++i) ASSERT_EQ(k[1 + i], user_pages::pattern(offset + i)) << i;

            std::vector<char> from(size);
            for (unsigned long i = 0; i < size; ++i) from[i] = static_cast<char>(i * 13 + 1);
            EXPECT_EQ(copy_to_user(user, from.data(), size), 0u);
            EXPECT_EQ(std::memcmp(user, from.data(), size), 0);
            // At offset 0 the byte before the range would lie outside the mapping and must not be
            // read.
            if (offset > 0) {
                EXPECT_EQ(user[-1], user_pages::pattern(offset - 1));
            }
            EXPECT_EQ(user[size], user_pages::pattern(offset + size));

            EXPECT_EQ(clear_user(user, size), 0u);
            for (unsigned long i = 0; i < size; ++i) ASSERT_EQ(user[i], 0) << i;
            // Checked again after the clear, which could overrun the range independently of the
            // copy.
            EXPECT_EQ(user[size], user_pages::pattern(offset + size));
        }
    }
}

// Page 2 of five is bad. A range that starts before it and runs past it is copied exactly up to
// its first byte: nothing beyond the hole is read or written, even though page 3 is good.
TEST(UserCopy, AHoleInsideTheRangeStopsTheCopyAtItsFirstByte)
{
    struct row {
        hole kind;
        unsigned long start;  // offset of the range in the five pages
        unsigned long size;
    };
    // Page 2 starts at 8192 with 4096-byte pages. The row with start 8191 and size 2 thus has one
    // good byte and one bad one. The row with start 8175 has 17 good bytes, the whole hole and one
    // byte of page 3, so 4097 are left.
    const row rows[] = {
        {hole::unmapped, 0, 5 * PAGE_SIZE},
        {hole::unmapped, PAGE_SIZE + 100, 2 * PAGE_SIZE},
        {hole::unmapped, 2 * PAGE_SIZE - 1, 2},
        {hole::unmapped, 3, 3 * PAGE_SIZE},
        {hole::no_access, 0, 5 * PAGE_SIZE},
        {hole::no_access, PAGE_SIZE + 4000, PAGE_SIZE + 200},
        {hole::no_access, 2 * PAGE_SIZE - 17, 17 + PAGE_SIZE + 1},
        {hole::read_only, 0, 5 * PAGE_SIZE},
        {hole::read_only, PAGE_SIZE + 1, 3 * PAGE_SIZE - 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(hole_name(r.kind)) + " start " + std::to_string(r.start) + " size " +
                     std::to_string(r.size));
        // Every row starts before page 2, so this is at least 1 and the subtraction cannot wrap.
        const unsigned long good = 2 * PAGE_SIZE - r.start;  // bytes before the hole
        {
            // Each direction gets its own five pages, so that what one copy writes cannot disturb
            // the checks of the next.
            user_pages u(5);
            ASSERT_TRUE(u.ok());
            ASSERT_TRUE(make_hole(u, 2, r.kind));
            std::vector<char> k(r.size, 'k');
            unsigned long left = copy_from_user(k.data(), u.base() + r.start, r.size);
            if (r.kind == hole::read_only) {
                EXPECT_EQ(left, 0u);  // still readable
                for (unsigned long i = 0; i < r.size; ++i) ASSERT_EQ(k[i], user_pages::pattern(r.start + i)) << i;
            } else {
                EXPECT_EQ(left, r.size - good);
                for (unsigned long i = 0; i < good; ++i) ASSERT_EQ(k[i], user_pages::pattern(r.start + i)) << i;
                // The zero fill covers everything after the first bad byte, including the part
                // that belongs to the good page 3.
                for (unsigned long i = good; i < r.size; ++i) ASSERT_EQ(k[i], 0) << i;
            }
        }
        {
            user_pages u(5);
            ASSERT_TRUE(u.ok());
            ASSERT_TRUE(make_hole(u, 2, r.kind));
            std::vector<char> from(r.size, 'k');
            // All three kinds of hole give the same count here, because a read-only page refuses
            // writes as well.
            EXPECT_EQ(copy_to_user(u.base() + r.start, from.data(), r.size), r.size - good);
            for (unsigned long i = 0; i < r.start; ++i) ASSERT_EQ(u.base()[i], user_pages::pattern(i)) << i;
            for (unsigned long i = r.start; i < 2 * PAGE_SIZE; ++i) ASSERT_EQ(u.base()[i], 'k') << i;
            // Page 2 is left out of this check because reading it would crash the test for two of
            // the three kinds. The read-only kind is checked separately below.
            for (unsigned long i = 3 * PAGE_SIZE; i < 5 * PAGE_SIZE; ++i) ASSERT_EQ(u.base()[i], user_pages::pattern(i)) << i;
            if (r.kind == hole::read_only) {
                for (unsigned long i = 2 * PAGE_SIZE; i < 3 * PAGE_SIZE; ++i) ASSERT_EQ(u.base()[i], user_pages::pattern(i)) << i;
            }
        }
        {
            user_pages u(5);
            ASSERT_TRUE(u.ok());
            ASSERT_TRUE(make_hole(u, 2, r.kind));
            // Clearing is a write, so a read-only page ends it in the same way as a copy to user
            // memory.
            EXPECT_EQ(clear_user(u.base() + r.start, r.size), r.size - good);
            for (unsigned long i = r.start; i < 2 * PAGE_SIZE; ++i) ASSERT_EQ(u.base()[i], 0) << i;
            for (unsigned long i = 3 * PAGE_SIZE; i < 5 * PAGE_SIZE; ++i) ASSERT_EQ(u.base()[i], user_pages::pattern(i)) << i;
        }
    }
}

// A long range with a hole near its start: however the copy moves the bytes, nothing of the
// megabytes after the hole is written, and a from-user copy zero-fills all of them.
TEST(UserCopy, ALongRangeWithAHoleNearItsStartWritesNothingPastIt)
{
    constexpr unsigned long pages = 1024;  // 4 MiB
    // Page 1 puts the hole right after the start, page 3 a little later and page 512 in the middle
    // of the range.
    for (unsigned long hole_page : {1UL, 3UL, pages / 2}) {
        SCOPED_TRACE("hole at page " + std::to_string(hole_page));
        user_pages u(pages);
        ASSERT_TRUE(u.ok());
        ASSERT_TRUE(u.protect(hole_page, PROT_NONE));
        const unsigned long start = 100;
        const unsigned long n = pages * PAGE_SIZE - start;
        // For a hole at page 1 this is 4096 - 100 = 3996 good bytes, which leaves 1023 whole pages
        // uncopied.
        const unsigned long good = hole_page * PAGE_SIZE - start;
        std::vector<char> from(n, 'k');
        EXPECT_EQ(copy_to_user(u.base() + start, from.data(), n), n - good);
        // Runs over the same range after the copy, turning the good part from 'k' into zeros. The
        // count of zeros below therefore checks the clear.
        EXPECT_EQ(clear_user(u.base() + start, n), n - good);
        // Collects the differences into one number, so that a failure gives a single message and
        // not one for each of millions of bytes.
        unsigned long written_past = 0;
        // Starts one page after the hole, since the hole itself cannot be read.
        for (unsigned long i = (hole_page + 1) * PAGE_SIZE; i < pages * PAGE_SIZE; ++i)
            written_past += u.base()[i] != user_pages::pattern(i);
        EXPECT_EQ(written_past, 0u);
        EXPECT_EQ(std::count(u.base() + start, u.base() + hole_page * PAGE_SIZE, 0), static_cast<long>(good));
        std::vector<char> k(n, 'k');
        EXPECT_EQ(copy_from_user(k.data(), u.base() + start, n), n - good);
        // Only the part from good onwards is counted. The bytes before it are zero as well by now,
        // but because they were copied from the cleared pages.
        EXPECT_EQ(std::count(k.begin() + static_cast<long>(good), k.end(), 0), static_cast<long>(n - good));
    }
}

// A mapping of a file past the file's end raises SIGBUS rather than SIGSEGV.
TEST(UserCopy, AMappingPastTheEndOfItsFileEndsTheCopy)
{
    char path[] = "/tmp/kern_uaccess_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name is removed at once while the open descriptor keeps the file alive, so nothing is
    // left in /tmp even if a later check fails.
    unlink(path);
    // The file is one page long but two pages get mapped, so the second page has no file data
    // behind it.
    ASSERT_EQ(ftruncate(fd, PAGE_SIZE), 0);
    void *p = mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    char *user = static_cast<char *>(p);
    std::memset(user, 'f', PAGE_SIZE);

    std::vector<char> k(PAGE_SIZE, 'k');
    // Starts in the middle of the good page, so half a page arrives and half a page is left and
    // zero-filled.
    EXPECT_EQ(copy_from_user(k.data(), user + PAGE_SIZE / 2, PAGE_SIZE), PAGE_SIZE / 2);
    for (unsigned long i = 0; i < PAGE_SIZE / 2; ++i) ASSERT_EQ(k[i], 'f') << i;
    for (unsigned long i = PAGE_SIZE / 2; i < PAGE_SIZE; ++i) ASSERT_EQ(k[i], 0) << i;
    std::vector<char> from(PAGE_SIZE, 'w');
    // A page-sized range starting at 100 reaches 100 bytes beyond the good page, and exactly those
    // are left.
    EXPECT_EQ(copy_to_user(user + 100, from.data(), PAGE_SIZE), 100u);
    EXPECT_EQ(user[99], 'f');
    EXPECT_EQ(user[100], 'w');
    EXPECT_EQ(user[PAGE_SIZE - 1], 'w');
    munmap(p, 2 * PAGE_SIZE);
}

// Pointers into the user address space where nothing is mapped, or only an inaccessible
// reservation: the copy fails whole, from-user copies are zero-filled, nothing crashes.
TEST(UserCopy, WildPointersInTheUserAddressSpaceFail)
{
    // The reservation first, so that the range given back next cannot be taken by it.
    void *reserved = mmap(nullptr, 16 * PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    void *gone = mmap(nullptr, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    // From here on the pointer is only an address: nothing may be mapped there until the rows
    // below have been tried.
    ASSERT_EQ(munmap(gone, 16 * PAGE_SIZE), 0);

    const struct {
        const char *what;
        char *addr;
    } rows[] = {
        {"unmapped", static_cast<char *>(gone)},
        {"unmapped, unaligned", static_cast<char *>(gone) + 4095},
        {"reserved", static_cast<char *>(reserved)},
        {"reserved, unaligned", static_cast<char *>(reserved) + 3 * PAGE_SIZE + 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Even the longest range, 8 pages from an offset of 3 pages and 1 byte, stays within the
        // 16 pages, so no good memory is reached.
        for (unsigned long n : {1UL, 8UL, PAGE_SIZE, 8 * PAGE_SIZE}) {
            std::vector<char> k(n, 'k');
            // access_ok looks only at the address range, not at what is mapped there. These
            // pointers pass it, so the failures below must come from the copy itself.
            EXPECT_TRUE(access_ok(r.addr, n));
            EXPECT_EQ(copy_from_user(k.data(), r.addr, n), n);
            EXPECT_EQ(std::count(k.begin(), k.end(), 0), static_cast<long>(n));
            EXPECT_EQ(copy_to_user(r.addr, k.data(), n), n);
            EXPECT_EQ(clear_user(r.addr, n), n);
        }
        unsigned long v = 5;
        EXPECT_EQ(get_user(v, reinterpret_cast<const unsigned long *>(r.addr)), -EFAULT);
        // v held 5 before, so the zero shows that get_user clears its target when the source
        // cannot be read.
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(put_user(7UL, reinterpret_cast<unsigned long *>(r.addr)), -EFAULT);
    }
    munmap(reserved, 16 * PAGE_SIZE);
}

// Several threads copy at once, each through its own pages with a hole at a place of its own,
// mixing good copies, copies that end in the hole and wild copies, while another thread keeps
// turning the protection of a shared page on and off under copies that cross it. Each result is
// exact, each good byte arrives and nothing crashes.
TEST(UserCopy, ConcurrentCopiesWithFaults)
{
    constexpr int threads = 4;
    constexpr int rounds = 300;
    user_pages shared(3);
    ASSERT_TRUE(shared.ok());
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> flips{0};
    // Flips only the middle page, so the bytes before it stay readable throughout. The yields give
    // the workers a chance to meet both states.
    std::thread flipper([&] {
        while (!stop.load()) {
            shared.protect(1, PROT_NONE);
            std::this_thread::yield();
            shared.protect(1, PROT_READ | PROT_WRITE);
            flips.fetch_add(1);
            std::this_thread::yield();
        }
    });

    // The workers report through this counter and stderr. The main thread turns it into a test
    // result once they have all been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            user_pages own(4);
            // Page 2 becomes the hole, while page 3 stays mapped as a witness that nothing is
            // written beyond it.
            if (!own.ok() || !own.unmap(2)) {
                failures.fetch_add(1);
                return;
            }
            auto fail = [&](const char *what, int round) {
                std::fprintf(stderr, "thread %d round %d: %s\n", t, round, what);
                failures.fetch_add(1);
            };
            std::vector<char> k(3 * PAGE_SIZE);
            // A failure in any thread stops all workers at their next round, which keeps the
            // output short.
            for (int i = 0; i < rounds && failures.load() == 0; ++i) {
                // A range in pages 0-1 that is good, and one that runs from there into the hole.
                unsigned long start = (static_cast<unsigned long>(t) * 997 + static_cast<unsigned long>(i) * 61) % PAGE_SIZE;
                // Between 3496 and 4096 bytes. With start at most 4095 the range ends at 8191 at
                // the latest, just short of the hole.
                unsigned long good_len = PAGE_SIZE - static_cast<unsigned long>(i % 7) * 100;
                if (copy_from_user(k.data(), own.base() + start, good_len) != 0) fail("good range", i);
                for (unsigned long j = 0; j < good_len; ++j)
                    if (k[j] != user_pages::pattern(start + j)) {
                        fail("good range: wrong byte", i);
                        break;
                    }
                // The distance to the hole plus 1, 501 or 1001 bytes. For thread 1 in round 2,
                // start is 997 + 122 = 1119, the distance is 7073 and bad_len is 8074, so 1001
                // bytes must be left. The maximum, 9193, fits into the three pages of k.
                unsigned long bad_len = 2 * PAGE_SIZE - start + 1 + static_cast<unsigned long>(i % 3) * 500;
                unsigned long want = bad_len - (2 * PAGE_SIZE - start);
                // Wipes the result of the previous copy, so that old pattern bytes or zeros cannot
                // pass for new ones.
                std::fill(k.begin(), k.end(), 'k');
                if (copy_from_user(k.data(), own.base() + start, bad_len) != want) fail("into the hole", i);
                for (unsigned long j = 0; j < bad_len; ++j) {
                    char expect = j < 2 * PAGE_SIZE - start ? user_pages::pattern(start + j) : 0;
                    if (k[j] != expect) {
                        fail("into the hole: wrong byte", i);
                        break;
                    }
                }
                // Each thread writes a lower-case letter of its own, which cannot occur in the
                // pattern.
                std::vector<char> src(bad_len, static_cast<char>('a' + t));
                if (copy_to_user(own.base() + start, src.data(), bad_len) != want) fail("to the hole", i);
                if (own.base()[2 * PAGE_SIZE - 1] != 'a' + t) fail("to the hole: last good byte", i);
                if (own.page(3)[0] != user_pages::pattern(3 * PAGE_SIZE)) fail("to the hole: written past it", i);
                // Puts the pattern back into both good pages, because the next round's reads
                // compare against it.
                for (unsigned long j = 0; j < 2 * PAGE_SIZE; ++j) own.base()[j] = user_pages::pattern(j);
                if (copy_to_user(reinterpret_cast<void *>(0x10), src.data(), 8) != 8) fail("null page", i);
                // i stays below 300, so these 16 bytes lie wholly inside the unmapped page and
                // none may be copied.
                if (copy_from_user(k.data(), own.page(2) + i, 16) != 16) fail("wild", i);

                // Across the page whose protection flips: all of it or exactly up to that page.
                unsigned long s = PAGE_SIZE - 1 - static_cast<unsigned long>(i % 100);
                // s lies between 3996 and 4095, so the range takes in 1 to 100 bytes of page 0,
                // the whole flipping page and 100 to 199 bytes of page 2.
                unsigned long len = PAGE_SIZE + 200;
                unsigned long before = PAGE_SIZE - s;
                unsigned long left = copy_from_user(k.data(), shared.base() + s, len);
                // Either outcome is right, as the page may be open or closed when the copy reaches
                // it. A count that stops anywhere else is not.
                if (left != 0 && left != len - before) fail("flipping page: inexact count", i);
                // Whatever the count says was copied must be correct, and the loop below demands
                // zeros for the rest. The two together cover the whole buffer for either outcome.
                for (unsigned long j = 0; j < len - left; ++j)
                    if (k[j] != user_pages::pattern(s + j)) {
                        fail("flipping page: wrong byte", i);
                        break;
                    }
                for (unsigned long j = len - left; j < len; ++j)
                    if (k[j] != 0) {
                        fail("flipping page: not zero-filled", i);
                        break;
                    }
            }
        });
    }
    // The workers are joined before the flipper is told to stop, so the protection keeps changing
    // as long as any copy is running.
    for (auto &w : workers) w.join();
    stop.store(true);
    flipper.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(flips.load(), 0u);
}

// The fault handler of the user copies must not swallow faults of the rest of the host.
TEST(UserCopyDeathTest, AFaultOutsideAUserCopyStillKillsTheHost)
{
    // The threadsafe style runs the test binary anew for the child, so the child does not depend
    // on a fork of a process that may have had several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!user_copies_guarded()) GTEST_SKIP() << "this build has no user-copy fault handler; the sanitizer owns SIGSEGV";
    // The child first lets a copy fault on the page, and must survive this with all 16 bytes
    // reported. It then writes to the same page directly and has to die from SIGSEGV. Exit code 3
    // means that the preparation failed, and 0 that the write went unnoticed; neither counts as a
    // pass.
    EXPECT_EXIT(
        {
            void *p = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            char k[16];
            if (p == MAP_FAILED || copy_from_user(k, p, sizeof(k)) != sizeof(k)) _exit(3);
            *static_cast<volatile char *>(p) = 1;
            _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
}

namespace {

// Read inside a signal handler, so it has the type the language allows for that and is volatile.
volatile sig_atomic_t g_fault_expected = 0;

// Uses _exit because it may be called from a signal handler. Code 42 means the fault came when the
// test wanted it, 43 that a fault reached the handler too early, for example from a user copy.
void host_segv_handler(int)
{
    _exit(g_fault_expected ? 42 : 43);
}

}  // namespace

// A handler the host installed before the first user copy keeps getting the host's own faults,
// while the faults of user copies stay with the copies.
TEST(UserCopyDeathTest, AnEarlierHandlerStillGetsTheHostsFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is installed before any copy in the child. Both copies then have 10 good bytes
    // and must report 90 left without reaching it. The flag is set only just before the direct
    // write, so 42 proves that this fault, and no earlier one, arrived. Codes 3, 4 and 5 tell
    // which earlier step failed.
    EXPECT_EXIT(
        {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof(sa));
            sa.sa_handler = host_segv_handler;
            ::sigemptyset(&sa.sa_mask);
            sigaction(SIGSEGV, &sa, nullptr);
            void *p = mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED || mprotect(static_cast<char *>(p) + PAGE_SIZE, PAGE_SIZE, PROT_NONE) != 0) _exit(3);
            char k[100];
            if (copy_from_user(k, static_cast<char *>(p) + PAGE_SIZE - 10, sizeof(k)) != sizeof(k) - 10) _exit(4);
            if (copy_to_user(static_cast<char *>(p) + PAGE_SIZE - 10, k, sizeof(k)) != sizeof(k) - 10) _exit(5);
            g_fault_expected = 1;
            *(static_cast<volatile char *>(p) + PAGE_SIZE) = 1;
            _exit(0);
        },
        testing::ExitedWithCode(42), "");
}
