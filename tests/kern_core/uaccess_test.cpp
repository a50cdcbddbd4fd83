// Copies to and from "user" memory that may be bad or partly unmapped.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "kern/uaccess.h"

using namespace kern;

namespace {

// Two pages mapped, then the second unmapped (or made read-only): a range crossing into it.
class HalfMapped : public testing::Test {
protected:
    void SetUp() override
    {
        void *p = mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<char *>(p);
        std::memset(base_, 'u', 2 * PAGE_SIZE);
    }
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
    unsigned long left = copy_from_user(to.data(), base_ + PAGE_SIZE - half, 2 * half);
    EXPECT_EQ(left, half);
    for (unsigned long i = 0; i < half; ++i) ASSERT_EQ(to[i], 'u') << i;
    for (unsigned long i = half; i < 2 * half; ++i) ASSERT_EQ(to[i], 0) << i;
}

TEST_F(HalfMapped, CopyToUserStopsAtTheUnmappedPage)
{
    unmap_second();
    std::vector<char> from(3000, 'k');
    EXPECT_EQ(copy_to_user(base_ + PAGE_SIZE - 1000, from.data(), from.size()), 2000u);
    EXPECT_EQ(base_[PAGE_SIZE - 1000], 'k');
    EXPECT_EQ(base_[PAGE_SIZE - 1], 'k');
    EXPECT_EQ(base_[PAGE_SIZE - 1001], 'u');
}

TEST_F(HalfMapped, CopyToUserStopsAtAReadOnlyPage)
{
    protect_second();
    std::vector<char> from(2 * PAGE_SIZE, 'k');
    EXPECT_EQ(copy_to_user(base_, from.data(), from.size()), PAGE_SIZE);
    EXPECT_EQ(base_[0], 'k');
    EXPECT_EQ(base_[PAGE_SIZE], 'u');
    std::vector<char> back(2 * PAGE_SIZE);
    EXPECT_EQ(copy_from_user(back.data(), base_, back.size()), 0u);  // still readable
}

TEST_F(HalfMapped, ClearUserStopsAtTheUnmappedPage)
{
    unmap_second();
    EXPECT_EQ(clear_user(base_ + 10, PAGE_SIZE), 10u);
    EXPECT_EQ(base_[9], 'u');
    EXPECT_EQ(base_[10], 0);
    EXPECT_EQ(base_[PAGE_SIZE - 1], 0);
}

TEST(UserCopy, RoundTripOfALargeBuffer)
{
    std::vector<unsigned char> user(65560), kernel(65560), back(65560);
    for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(copy_from_user(kernel.data(), user.data(), user.size()), 0u);
    EXPECT_EQ(kernel, user);
    EXPECT_EQ(copy_to_user(back.data(), kernel.data(), kernel.size()), 0u);
    EXPECT_EQ(back, user);
    EXPECT_EQ(copy_from_user(kernel.data(), user.data(), 0), 0u);
}

TEST(UserCopy, NullTinyAndWrappingAddressesFail)
{
    char buf[16];
    std::memset(buf, 'k', sizeof(buf));
    const struct {
        unsigned long addr;
        unsigned long n;
    } rows[] = {{0, 16}, {8, 8}, {4096, 16}, {~0UL - 4, 16}, {0x00007ffffffffff0UL, 64}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.addr);
        auto *p = reinterpret_cast<void *>(r.addr);
        EXPECT_FALSE(access_ok(p, r.n));
        EXPECT_EQ(copy_from_user(buf, p, r.n < 16 ? r.n : 16), r.n < 16 ? r.n : 16);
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
    EXPECT_EQ(get_user(x, reinterpret_cast<const int *>(16)), -EFAULT);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(put_user(1, reinterpret_cast<long *>(16)), -EFAULT);
}

TEST(UserCopy, InjectedFaultsReportEverythingUncopied)
{
    char user[32] = "abcdefgh", kern_buf[32];
    fail_user_copy_nth(2);
    EXPECT_EQ(copy_from_user(kern_buf, user, 8), 0u);
    std::memset(kern_buf, 'x', sizeof(kern_buf));
    EXPECT_EQ(copy_from_user(kern_buf, user, 8), 8u);
    EXPECT_EQ(kern_buf[0], 0);
    EXPECT_EQ(copy_from_user(kern_buf, user, 8), 0u);  // one shot

    unsigned long attempts = user_copy_attempts();
    fail_user_copies_from(1);
    EXPECT_EQ(copy_to_user(user, kern_buf, 4), 4u);
    EXPECT_EQ(copy_from_user(kern_buf, user, 4), 4u);
    clear_user_faults();
    EXPECT_EQ(copy_to_user(user, kern_buf, 4), 0u);
    EXPECT_EQ(user_copy_attempts() - attempts, 3u);
}
