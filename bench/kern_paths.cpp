// Speed of two data paths of the kernel stand-in, each against its baseline measured in the same
// run:
//   1. copy_to_user and copy_from_user of 64 KiB against a memcpy of 64 KiB between the same
//      buffers; beside them, for reference, process_vm_readv of 64 KiB (what every user copy
//      cost before the guarded copy, and what sanitizer builds still use);
//   2. a read of 1 MiB from a file-backed disk in 16 bios of 64 KiB (all submitted, then all
//      waited for: built, submitted, transferred by the disk's worker with one preadv per bio,
//      completed in its interrupt context) against pread of the same 1 MiB of the backing file
//      in 16 pieces of 64 KiB; beside it, for reference, one pread of the whole 1 MiB.
// Every operation is timed on its own, and the system and its baseline alternate operation by
// operation, so both see the same load from the rest of the machine. A figure is judged on the
// ratio of the median operations (system time / baseline time), which a wait for a busy CPU does
// not move; the best whole-round rates are printed beside it. The bytes every path delivers are
// checked, so a figure is never the speed of a wrong answer.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/mm.h"
#include "kern/sync.h"
#include "kern/uaccess.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t COPY_BYTES = 65536;
constexpr std::size_t BIO_BYTES = 65536;
constexpr std::size_t READ_BYTES = 1 << 20;
constexpr unsigned BIOS_PER_READ = READ_BYTES / BIO_BYTES;
constexpr unsigned PAGES_PER_BIO = BIO_BYTES / kern::PAGE_SIZE;
constexpr kern::sector_t DISK_SECTORS = 64 * 2048;  // 64 MiB
constexpr std::size_t READ_SLOTS = DISK_SECTORS * 512 / READ_BYTES;

constexpr int ROUNDS = 3;
constexpr int COPY_OPS = 20000;   // per side and round
constexpr int READ_OPS = 400;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "kern_paths: %s\n", what);
    std::exit(1);
}

double ns_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
}

// Keeps the compiler from dropping a copy whose result nobody reads.
inline void clobber(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Per-operation times of both sides of a figure over all rounds, and the best whole-round time
// of each side (sum of its operations in the round).
struct figure {
    const char *name;
    std::size_t bytes;  // per operation
    std::vector<double> sys, base;
    double best_sys = 1e300, best_base = 1e300;
    bool info = false;  // a reference line, not one of the judged figures
};

// Runs ops operations of each side, alternating which goes first, for one round.
template <class Sys, class Base>
void round_of(figure &f, int ops, Sys sys, Base base)
{
    double total_sys = 0, total_base = 0;
    for (int i = 0; i < ops; ++i) {
        for (int side = 0; side < 2; ++side) {
            bool system_side = (side == 0) == (i % 2 == 0);
            auto t0 = clock_type::now();
            if (system_side)
                sys(i);
            else
                base(i);
            double ns = ns_since(t0);
            (system_side ? f.sys : f.base).push_back(ns);
            (system_side ? total_sys : total_base) += ns;
        }
    }
    f.best_sys = std::min(f.best_sys, total_sys);
    f.best_base = std::min(f.best_base, total_base);
}

double mib_per_s(std::size_t bytes, double ns) { return bytes / (1024.0 * 1024.0) / (ns * 1e-9); }

void print(const std::vector<figure> &figs)
{
    std::printf("%-50s | %10s %10s %7s | %9s %9s\n", "", "median op", "", "ratio", "best round", "");
    std::printf("%-50s | %10s %10s %7s | %9s %9s\n", "figure", "system ns", "base ns", "sys/base", "sys MiB/s",
                "base MiB/s");
    for (const figure &f : figs) {
        double ms = median(f.sys), mb = median(f.base);
        std::size_t n = f.sys.size() / ROUNDS;
        std::printf("%-50s | %10.0f %10.0f %6.2fx | %9.0f %9.0f%s\n", f.name, ms, mb, ms / mb,
                    mib_per_s(f.bytes * n, f.best_sys), mib_per_s(f.bytes * n, f.best_base), f.info ? "  (reference)" : "");
    }
}

// ---------------------------------------------------------------------------------------------
// User copies.

void user_copies(std::vector<figure> &figs)
{
    // Page-aligned buffers, as the agent's block buffers are.
    auto *user = static_cast<unsigned char *>(std::aligned_alloc(kern::PAGE_SIZE, COPY_BYTES));
    auto *kbuf = static_cast<unsigned char *>(std::aligned_alloc(kern::PAGE_SIZE, COPY_BYTES));
    if (!user || !kbuf) die("no memory for the copy buffers");
    for (std::size_t i = 0; i < COPY_BYTES; ++i) kbuf[i] = static_cast<unsigned char>(i * 31 + 7);
    std::memset(user, 0, COPY_BYTES);

    figure to{"copy_to_user 64 KiB vs memcpy 64 KiB", COPY_BYTES, {}, {}};
    figure from{"copy_from_user 64 KiB vs memcpy 64 KiB", COPY_BYTES, {}, {}};
    figure vm{"process_vm_readv 64 KiB vs memcpy 64 KiB", COPY_BYTES, {}, {}};
    vm.info = true;
    const pid_t self = getpid();
    unsigned long failed = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        round_of(to, COPY_OPS, [&](int) { failed += kern::copy_to_user(user, kbuf, COPY_BYTES); },
                 [&](int) {
                     std::memcpy(user, kbuf, COPY_BYTES);
                     clobber(user);
                 });
        if (std::memcmp(user, kbuf, COPY_BYTES) != 0) die("copy_to_user delivered wrong bytes");
        round_of(from, COPY_OPS, [&](int) { failed += kern::copy_from_user(kbuf, user, COPY_BYTES); },
                 [&](int) {
                     std::memcpy(kbuf, user, COPY_BYTES);
                     clobber(kbuf);
                 });
        round_of(vm, COPY_OPS,
                 [&](int) {
                     iovec l{kbuf, COPY_BYTES}, rv{user, COPY_BYTES};
                     if (process_vm_readv(self, &l, 1, &rv, 1, 0) != static_cast<ssize_t>(COPY_BYTES)) ++failed;
                 },
                 [&](int) {
                     std::memcpy(kbuf, user, COPY_BYTES);
                     clobber(kbuf);
                 });
        for (std::size_t i = 0; i < COPY_BYTES; ++i)
            if (kbuf[i] != static_cast<unsigned char>(i * 31 + 7)) die("copy_from_user delivered wrong bytes");
    }
    if (failed) die("a user copy failed");
    figs.push_back(std::move(to));
    figs.push_back(std::move(from));
    figs.push_back(std::move(vm));
    std::free(user);
    std::free(kbuf);
}

// ---------------------------------------------------------------------------------------------
// Reads from a file-backed disk.

struct reader {
    kern::block_device *bdev;
    kern::page *pages[BIOS_PER_READ][PAGES_PER_BIO];
    kern::completion done;
    std::atomic<unsigned> left{0};
    std::atomic<int> errors{0};

    static void end_io(kern::bio *b)
    {
        auto *r = static_cast<reader *>(b->bi_private);
        if (b->bi_error) r->errors.fetch_add(1);
        if (r->left.fetch_sub(1) == 1) kern::complete(&r->done);
    }

    // Reads READ_BYTES at byte offset pos: every bio submitted, then all waited for.
    void read(std::size_t pos)
    {
        kern::reinit_completion(&done);
        left.store(BIOS_PER_READ);
        kern::bio *bios[BIOS_PER_READ];
        for (unsigned i = 0; i < BIOS_PER_READ; ++i) {
            kern::bio *b = kern::bio_alloc(kern::GFP_NOIO, PAGES_PER_BIO);
            if (!b) die("no bio");
            b->bi_bdev = bdev;
            b->bi_iter.bi_sector = (pos + i * BIO_BYTES) / 512;
            kern::bio_set_op_attrs(b, kern::REQ_OP_READ, 0);
            for (kern::page *pg : pages[i])
                if (kern::bio_add_page(b, pg, kern::PAGE_SIZE, 0) != static_cast<int>(kern::PAGE_SIZE)) die("bio_add_page refused a page");
            b->bi_end_io = end_io;
            b->bi_private = this;
            bios[i] = b;
        }
        for (kern::bio *b : bios) kern::submit_bio(b);
        kern::wait_for_completion(&done);
        for (kern::bio *b : bios) kern::bio_put(b);
    }

    bool matches(const unsigned char *want) const
    {
        for (unsigned i = 0; i < BIOS_PER_READ; ++i)
            for (unsigned p = 0; p < PAGES_PER_BIO; ++p)
                if (std::memcmp(kern::page_address(pages[i][p]), want + (i * PAGES_PER_BIO + p) * kern::PAGE_SIZE, kern::PAGE_SIZE))
                    return false;
        return true;
    }
};

void disk_reads(std::vector<figure> &figs)
{
    char path[] = "/tmp/kern_paths_diskXXXXXX";
    int tmp = mkstemp(path);
    if (tmp < 0) die("cannot make the backing file");
    ::close(tmp);
    auto disk = kern::sim_disk::create_file("kbench", path, DISK_SECTORS);
    if (!disk) die("cannot create the file-backed disk");
    disk->set_max_hw_sectors(BIO_BYTES / 512);
    {
        std::vector<unsigned char> fill(DISK_SECTORS * 512);
        for (std::size_t i = 0; i < fill.size(); i += 8) {
            unsigned long long w = i * 0x9E3779B97F4A7C15ULL;
            std::memcpy(&fill[i], &w, 8);
        }
        if (!disk->write_raw(0, fill.data(), fill.size())) die("cannot fill the disk");
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open the backing file");

    auto rd = std::make_unique<reader>();
    rd->bdev = kern::blkdev_get_by_dev(disk->devt(), kern::FMODE_READ, nullptr);
    if (kern::IS_ERR_OR_NULL(rd->bdev)) die("cannot open the disk");
    kern::init_completion(&rd->done);
    for (auto &bio_pages : rd->pages)
        for (kern::page *&pg : bio_pages) pg = kern::alloc_page(kern::GFP_KERNEL);
    std::vector<unsigned char> buf(READ_BYTES), check(READ_BYTES);

    auto pread_all = [&](std::size_t pos, std::size_t piece) {
        for (std::size_t done = 0; done < READ_BYTES; done += piece)
            if (::pread(fd, buf.data() + done, piece, static_cast<off_t>(pos + done)) != static_cast<ssize_t>(piece))
                die("pread failed");
        clobber(buf.data());
    };
    auto slot = [](int i) { return static_cast<std::size_t>(i * 7) % READ_SLOTS * READ_BYTES; };
    // Warm the page cache, so both sides read from it.
    for (std::size_t s = 0; s < READ_SLOTS; ++s) pread_all(s * READ_BYTES, READ_BYTES);

    figure bios{"disk read 1 MiB in 64 KiB bios vs pread 64 KiB x16", READ_BYTES, {}, {}};
    figure whole{"disk read 1 MiB in 64 KiB bios vs one pread 1 MiB", READ_BYTES, {}, {}};
    whole.info = true;
    disk->reset_counters();
    for (int r = 0; r < ROUNDS; ++r) {
        round_of(bios, READ_OPS, [&](int i) { rd->read(slot(i)); }, [&](int i) { pread_all(slot(i), BIO_BYTES); });
        round_of(whole, READ_OPS, [&](int i) { rd->read(slot(i)); }, [&](int i) { pread_all(slot(i), READ_BYTES); });
        // The bytes of the last read against the file.
        std::size_t pos = slot(READ_OPS - 1);
        if (::pread(fd, check.data(), READ_BYTES, static_cast<off_t>(pos)) != static_cast<ssize_t>(READ_BYTES)) die("pread failed");
        if (!rd->matches(check.data())) die("the disk delivered wrong bytes");
    }
    if (rd->errors.load()) die("a disk read failed");
    kern::disk_counters c = disk->counters();
    if (c.bytes_read != static_cast<kern::u64>(2) * ROUNDS * READ_OPS * READ_BYTES || disk->reads_of_size(BIO_BYTES) != c.reads)
        die("the disk's counters do not add up");

    for (auto &bio_pages : rd->pages)
        for (kern::page *pg : bio_pages) kern::put_page(pg);
    kern::blkdev_put(rd->bdev, kern::FMODE_READ);
    ::close(fd);
    disk.reset();
    ::unlink(path);
    figs.push_back(std::move(bios));
    figs.push_back(std::move(whole));
}

}  // namespace

int main()
{
    auto t0 = clock_type::now();
    double load = 0;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf("kernel stand-in data paths: %d rounds, load average %.1f on %u CPUs, user copies %s\n", ROUNDS, load,
                std::thread::hardware_concurrency(),
                kern::user_copies_guarded() ? "guarded copy" : "process_vm_readv/writev (sanitizer build)");
    std::vector<figure> figs;
    user_copies(figs);
    disk_reads(figs);
    std::printf("\n");
    print(figs);
    std::printf("\nratio: median system operation / median baseline operation (1.00x: as fast as the baseline)\n");
    std::printf("total %.1f s\n", ns_since(t0) * 1e-9);
    return 0;
}
