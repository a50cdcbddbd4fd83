// Character devices reached through the system-call layer: dispatch to the driver, the file's
// private data, errors, module references, and files that outlive their descriptor.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "kern/fs.h"
#include "kern/module.h"
#include "kern/syscalls.h"

namespace {

using namespace std::chrono_literals;

// A driver whose open gives each file its own record, as the control devices do.
struct handle {
    // Taken from next_id at open. drv_read prints it and drv_ioctl multiplies it by 1000, so both
    // tell which open file a call reached.
    int id;
    int reads = 0;
    std::string written;
};

// The callbacks get no test context, so they report through one global of this type. The counters
// are atomic because several threads may be in open and release at once.
struct test_driver {
    std::atomic<int> opens{0};
    std::atomic<int> releases{0};
    std::atomic<int> next_id{1};
    // A nonzero value makes drv_open fail with it before anything is allocated or counted.
    std::atomic<int> open_result{0};
    // A read with count 999 blocks until `unblock` is released, after telling `entered`.
    std::binary_semaphore entered{0};
    std::binary_semaphore unblock{0};
};

test_driver drv;
kern::module test_module{.name = "testdev"};

int drv_open(kern::inode *, kern::file *filp)
{
    if (int err = drv.open_result.load())
        return err;
    drv.opens++;
    // The open file owns this record until drv_release deletes it. SetUp puts next_id back to 1,
    // so the first file of a test is handle 1.
    filp->private_data = new handle{drv.next_id++};
    return 0;
}

int drv_release(kern::inode *, kern::file *filp)
{
    // Deleting here is right only if no other call on the file is still running, which the layer
    // above ensures by releasing after the last call ends.
    delete static_cast<handle *>(filp->private_data);
    drv.releases++;
    return 0;
}

ssize_t drv_read(kern::file *filp, char __user *buf, size_t count, loff_t *)
{
    auto *h = static_cast<handle *>(filp->private_data);
    // Announces itself before it blocks, so the test knows the call is inside the driver. It
    // returns 7 without touching the record or the buffer.
    if (count == 999) {
        drv.entered.release();
        drv.unblock.acquire();
        return 7;
    }
    h->reads++;
    std::string text = "handle " + std::to_string(h->id) + " read " + std::to_string(h->reads);
    // A short count cuts the text, so 4 gives "hand", and a long one is limited to the text's
    // length. The file position is ignored, so each read starts at the beginning.
    size_t n = std::min(count, text.size());
    std::memcpy(buf, text.data(), n);
    return static_cast<ssize_t>(n);
}

ssize_t drv_write(kern::file *filp, const char __user *buf, size_t count, loff_t *)
{
    static_cast<handle *>(filp->private_data)->written.append(buf, count);
    return static_cast<ssize_t>(count);
}

// Answers the command number plus 1000 times the file's id, so the test sees which file it hit.
long drv_ioctl(kern::file *filp, unsigned int cmd, unsigned long arg)
{
    auto *h = static_cast<handle *>(filp->private_data);
    // Hands the argument straight back, so a test can see whether all its bits survive the trip.
    // It is tested before the general rule because that would answer with a number built from the
    // id.
    if (cmd == 0xCA0Fu)
        return static_cast<long>(arg);
    // The command number has eight bits and so stays below 1000, which keeps the two parts apart:
    // file 2 with number 5 gives 2005.
    return static_cast<long>(_IOC_NR(cmd)) + 1000L * h->id;
}

unsigned int drv_poll(kern::file *, kern::poll_table *) { return POLLIN; }

// The owner ties open files to the module: each open takes a reference on it. There is no seek
// operation, and sys_lseek on such a file gives -ESPIPE.
const kern::file_operations drv_fops = {
    .owner = &test_module,
    .read = drv_read,
    .write = drv_write,
    .poll = drv_poll,
    .unlocked_ioctl = drv_ioctl,
    .open = drv_open,
    .release = drv_release,
};

// A second, minimal driver with no operations but open.
const kern::file_operations bare_fops = {};

class ChrdevTest : public ::testing::Test {
protected:
    // The driver and module are globals, so traces of an earlier test are cleared first. The
    // module is then loaded before its device is registered, because a device whose owner is not
    // live cannot be opened.
    void SetUp() override
    {
        drv.opens = 0;
        drv.releases = 0;
        drv.next_id = 1;
        drv.open_result = 0;
        test_module.init = nullptr;
        test_module.exit = nullptr;
        ASSERT_EQ(kern::load_module(&test_module), 0);
        // Major 0 asks for a free major, which is returned, so success is a positive number here
        // and not 0.
        major_ = kern::__register_chrdev(0, 0, 256, "testdev", &drv_fops);
        ASSERT_GT(major_, 0);
        ASSERT_EQ(kern::mknod("/dev/testdev", kern::MKDEV(major_, 0)), 0);
    }

    void TearDown() override
    {
        // Checked first because a descriptor left open would hold a module reference and make the
        // checks and the unload below fail too.
        EXPECT_EQ(kern::open_fd_count(), 0);
        kern::unlink_node("/dev/testdev");
        kern::__unregister_chrdev(major_, 0, 256, "testdev");
        EXPECT_EQ(kern::module_refcount(&test_module), 0);
        EXPECT_EQ(kern::unload_module(&test_module), 0);
        // Holds even after failed opens, since drv_open counts only those that succeed.
        EXPECT_EQ(drv.opens.load(), drv.releases.load());
    }

    int major_ = 0;
};

// The buffer has 128 bytes, so count must not be larger. The driver writes no terminator, so the
// string is built from the returned length. A failure becomes text such as "error -9" and shows up
// in the comparison.
std::string read_text(int fd, size_t count = 64)
{
    char buf[128] = {};
    ssize_t n = kern::sys_read(fd, buf, count);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
}

TEST_F(ChrdevTest, CallsReachTheDriverWithEachFilesPrivateData)
{
    int a = kern::sys_open("/dev/testdev", O_RDWR);
    int b = kern::sys_open("/dev/testdev", O_RDWR);
    ASSERT_GE(a, 3);
    ASSERT_GE(b, 3);
    ASSERT_NE(a, b);
    EXPECT_EQ(drv.opens.load(), 2);
    EXPECT_EQ(kern::module_refcount(&test_module), 2);

    EXPECT_EQ(read_text(a), "handle 1 read 1");
    EXPECT_EQ(read_text(a), "handle 1 read 2");
    EXPECT_EQ(read_text(b), "handle 2 read 1");
    // This is the third read of file 1, so the driver's text is "handle 1 read 3", of which four
    // bytes fit.
    EXPECT_EQ(read_text(a, 4), "hand");

    EXPECT_EQ(kern::sys_write(b, "abc", 3), 3);
    EXPECT_EQ(kern::sys_ioctl(a, _IO(0xCA, 1), 0), 1001);
    EXPECT_EQ(kern::sys_ioctl(b, _IOWR(0xCA, 5, char[56]), 0), 2005);
    // All 64 bits set come back as the long -1. Had the layer cut the argument to 32 bits, the
    // result would be 4294967295.
    EXPECT_EQ(kern::sys_ioctl(b, 0xCA0F, 0xFFFFFFFFFFFFFFFFUL), -1);
    EXPECT_EQ(kern::sys_poll(a), static_cast<unsigned>(POLLIN));
    EXPECT_EQ(kern::sys_lseek(a, 0, SEEK_SET), -ESPIPE);

    EXPECT_EQ(kern::sys_close(a), 0);
    EXPECT_EQ(drv.releases.load(), 1);
    EXPECT_EQ(kern::module_refcount(&test_module), 1);
    // File b read once before, so its count goes on to 2: closing a left b's record alone.
    EXPECT_EQ(read_text(b), "handle 2 read 2");
    EXPECT_EQ(kern::sys_close(b), 0);
    EXPECT_EQ(kern::module_refcount(&test_module), 0);
}

TEST_F(ChrdevTest, ErrorsOfTheSystemCalls)
{
    // A node may name a device number that has no driver. The lack shows only at open, as -ENXIO.
    ASSERT_EQ(kern::mknod("/dev/nodriver", kern::MKDEV(7, 3)), 0);
    // The fixture registered 256 minors from 0, so 255 is the last one and 256 is just outside.
    ASSERT_EQ(kern::mknod("/dev/testdev-far", kern::MKDEV(major_, 256)), 0);
    EXPECT_EQ(kern::mknod("/dev/testdev", kern::MKDEV(major_, 1)), -EEXIST);

    struct open_case {
        const char *path;
        int flags;
        int result;
    };
    // A missing node gives -ENOENT, but a node with nothing registered behind it gives -ENXIO.
    // O_ACCMODE is the mask of the access bits and no valid mode itself, hence -EINVAL.
    for (const open_case &c : {open_case{"/dev/missing", O_RDWR, -ENOENT},
                               open_case{"/dev/nodriver", O_RDWR, -ENXIO},
                               open_case{"/dev/testdev-far", O_RDWR, -ENXIO},
                               open_case{"/dev/testdev", O_ACCMODE, -EINVAL}})
        EXPECT_EQ(kern::sys_open(c.path, c.flags), c.result) << c.path;

    drv.open_result = -EBUSY;
    EXPECT_EQ(kern::sys_open("/dev/testdev", O_RDWR), -EBUSY);
    EXPECT_EQ(kern::module_refcount(&test_module), 0);  // a failed open keeps no reference
    drv.open_result = 0;

    char buf[8];
    const int unknown = 77;
    EXPECT_EQ(kern::sys_read(unknown, buf, sizeof(buf)), -EBADF);
    EXPECT_EQ(kern::sys_write(unknown, buf, sizeof(buf)), -EBADF);
    EXPECT_EQ(kern::sys_ioctl(unknown, 0, 0), -EBADF);
    EXPECT_EQ(kern::sys_ioctl(-1, 0, 0), -EBADF);
    EXPECT_EQ(kern::sys_lseek(unknown, 0, SEEK_SET), -EBADF);
    EXPECT_EQ(kern::sys_close(unknown), -EBADF);
    // sys_poll returns an event mask, not an error code, so a bad descriptor is reported as the
    // POLLNVAL bit.
    EXPECT_EQ(kern::sys_poll(unknown), static_cast<unsigned>(POLLNVAL));

    int ro = kern::sys_open("/dev/testdev", O_RDONLY);
    int wo = kern::sys_open("/dev/testdev", O_WRONLY);
    ASSERT_GE(ro, 0);
    ASSERT_GE(wo, 0);
    // The driver has both a read and a write handler, so these errors come from the access mode
    // the file was opened with.
    EXPECT_EQ(kern::sys_write(ro, "x", 1), -EBADF);
    EXPECT_EQ(kern::sys_read(wo, buf, sizeof(buf)), -EBADF);
    EXPECT_EQ(kern::sys_close(ro), 0);
    EXPECT_EQ(kern::sys_close(ro), -EBADF);  // closing twice
    EXPECT_EQ(kern::sys_close(wo), 0);

    // A device without read, write, ioctl or poll.
    int bare_major = kern::register_chrdev(0, "bare", &bare_fops);
    ASSERT_GT(bare_major, 0);
    ASSERT_EQ(kern::mknod("/dev/bare", kern::MKDEV(bare_major, 0)), 0);
    int fd = kern::sys_open("/dev/bare", O_RDWR);
    ASSERT_GE(fd, 0);
    // Each missing operation has its own answer: -EINVAL for read and write, -ENOTTY for ioctl,
    // and a default mask for poll. Open and close work without a handler.
    EXPECT_EQ(kern::sys_read(fd, buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(kern::sys_write(fd, buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(kern::sys_ioctl(fd, 1, 0), -ENOTTY);
    EXPECT_EQ(kern::sys_poll(fd), kern::DEFAULT_POLLMASK);
    EXPECT_EQ(kern::sys_close(fd), 0);
    kern::unregister_chrdev(bare_major, "bare");
    // Unregistering takes away the driver but not the node, so the path is still found and the
    // error is -ENXIO instead of -ENOENT.
    EXPECT_EQ(kern::sys_open("/dev/bare", O_RDWR), -ENXIO);

    EXPECT_EQ(kern::unlink_node("/dev/bare"), 0);
    EXPECT_EQ(kern::unlink_node("/dev/bare"), -ENOENT);
    EXPECT_EQ(kern::unlink_node("/dev/nodriver"), 0);
    EXPECT_EQ(kern::unlink_node("/dev/testdev-far"), 0);
}

TEST_F(ChrdevTest, MajorsAndMinorRanges)
{
    // Dynamic majors are distinct and below 255; the name is listed.
    int other = kern::__register_chrdev(0, 0, 256, "other", &bare_fops);
    ASSERT_GT(other, 0);
    EXPECT_LT(other, 255);
    EXPECT_NE(other, major_);
    EXPECT_EQ(kern::chrdev_name(static_cast<unsigned>(major_)), "testdev");

    // A fixed major: 0 on success, -EBUSY on overlap; disjoint minor ranges share a major.
    const unsigned fixed = 300;
    // The arguments are the first minor and a count. This range covers 0 to 9, so 5 to 14 clashes
    // with it, while 10 to 19 fits right behind.
    EXPECT_EQ(kern::__register_chrdev(fixed, 0, 10, "low", &drv_fops), 0);
    EXPECT_EQ(kern::__register_chrdev(fixed, 5, 10, "clash", &bare_fops), -EBUSY);
    EXPECT_EQ(kern::__register_chrdev(fixed, 10, 10, "high", &bare_fops), 0);
    EXPECT_EQ(kern::__register_chrdev(fixed, 0, 0, "empty", &bare_fops), -EINVAL);
    // The fixture already holds minors 0 to 255 of this major, so even a single one overlaps.
    EXPECT_EQ(kern::__register_chrdev(major_, 0, 1, "taken", &bare_fops), -EBUSY);

    // The minor picks the range and so the operations.
    ASSERT_EQ(kern::mknod("/dev/low9", kern::MKDEV(fixed, 9)), 0);
    ASSERT_EQ(kern::mknod("/dev/high10", kern::MKDEV(fixed, 10)), 0);
    int low = kern::sys_open("/dev/low9", O_RDWR);
    int high = kern::sys_open("/dev/high10", O_RDWR);
    ASSERT_GE(low, 0);
    ASSERT_GE(high, 0);
    EXPECT_GT(kern::sys_ioctl(low, _IO(0xCA, 3), 0), 1000);  // the test driver
    EXPECT_EQ(kern::sys_ioctl(high, _IO(0xCA, 3), 0), -ENOTTY);
    EXPECT_EQ(kern::sys_close(low), 0);
    EXPECT_EQ(kern::sys_close(high), 0);

    kern::__unregister_chrdev(fixed, 0, 10, "low");
    kern::__unregister_chrdev(fixed, 10, 10, "high");
    kern::__unregister_chrdev(other, 0, 256, "other");
    EXPECT_EQ(kern::sys_open("/dev/low9", O_RDWR), -ENXIO);
    kern::unlink_node("/dev/low9");
    kern::unlink_node("/dev/high10");
}

TEST_F(ChrdevTest, FileOutlivesItsDescriptorUntilTheCallInProgressEnds)
{
    int fd = kern::sys_open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    // A plain variable is enough: the test reads it only after the join, which orders it after the
    // reader's write.
    ssize_t result = 0;
    std::thread reader([&] {
        char buf[999];
        result = kern::sys_read(fd, buf, sizeof(buf));
    });
    // Waits until the read is inside the driver. Closing earlier could make the read itself fail
    // with -EBADF and leave nothing in progress to test.
    drv.entered.acquire();

    EXPECT_EQ(kern::sys_close(fd), 0);
    EXPECT_EQ(kern::sys_read(fd, nullptr, 1), -EBADF);  // the descriptor is gone at once
    EXPECT_EQ(drv.releases.load(), 0);                  // the file is not
    EXPECT_EQ(kern::module_refcount(&test_module), 1);
    EXPECT_EQ(kern::unload_module(&test_module), -EBUSY);

    // Once the driver returns, the reader's call drops the last hold on the file, and that runs
    // the release. The join makes sure it is over before the counters are checked.
    drv.unblock.release();
    reader.join();
    EXPECT_EQ(result, 7);
    EXPECT_EQ(drv.releases.load(), 1);
    EXPECT_EQ(kern::module_refcount(&test_module), 0);
}

TEST_F(ChrdevTest, ManyThreadsOpenUseAndCloseAtOnce)
{
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; r++) {
                int fd = kern::sys_open("/dev/testdev", O_RDWR);
                if (fd < 0) {
                    wrong++;
                    continue;
                }
                // Command number 0 leaves only the id part, so 3000 means file 3.
                long id = kern::sys_ioctl(fd, _IO(0xCA, 0), 0) / 1000;
                // The second call must reach the same file, so id 3 has to answer 3002. A
                // descriptor mixed up with another thread's would show a different id.
                if (id <= 0 || kern::sys_ioctl(fd, _IO(0xCA, 2), 0) != id * 1000 + 2)
                    wrong++;
                if (kern::sys_close(fd) != 0)
                    wrong++;
            }
        });
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(drv.opens.load(), threads * rounds);
    EXPECT_EQ(drv.releases.load(), threads * rounds);
}

TEST(IoctlNumbers, EncodeAndDecodeAsLinuxDoes)
{
    struct rec8 { char b[8]; };
    struct rec56 { char b[56]; };
    struct rec24 { char b[24]; };
    // The top two bits hold the direction, the next 14 the size, then come 8 bits each of type and
    // number. Write is 1 and gives 0x40000000, size 8 adds 0x00080000, type 0xCA adds 0xCA00, and
    // the number is 0.
    EXPECT_EQ(_IOW(0xCA, 0, rec8), 0x4008CA00u);
    EXPECT_EQ(_IO(0xCA, 1), 0xCA01u);
    EXPECT_EQ(_IOR(0xCA, 3, rec56), 0x8038CA03u);
    // Read and write together set both top bits, 0xC0000000, and the size of 56 is 0x38, which
    // gives 0xC038CA05.
    EXPECT_EQ(_IOWR(0xCA, 5, rec56), 0xC038CA05u);
    EXPECT_EQ(_IOWR(0xCA, 13, rec24), 0xC018CA0Du);

    const unsigned cmd = 0xC018CA0D;
    EXPECT_EQ(_IOC_NR(cmd), 13u);
    EXPECT_EQ(_IOC_TYPE(cmd), 0xCAu);
    EXPECT_EQ(_IOC_SIZE(cmd), 24u);
    EXPECT_EQ(_IOC_DIR(cmd), static_cast<unsigned>(_IOC_READ | _IOC_WRITE));
    EXPECT_EQ(_IOC_DIR(0x4004CA0Cu), static_cast<unsigned>(_IOC_WRITE));
}

}  // namespace
