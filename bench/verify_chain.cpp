// Speed of the store's verify on a long chain against reading the chain's data files once,
// measured in the same run, warm (the files in the page cache) and cold (every file of the store
// dropped from the page cache before each run).
//
// The store holds a 1 GiB volume (a quarter of its blocks zero, a quarter text-like, which
// compresses, half random) as a full backup and 42 incrementals of 256 changed blocks each: 43
// backups, the chain of the report, with about 860 MiB of data files. The same figures
// are taken at 3 backups too, to show that verify's time grows with the data, not with the
// chain. The store lies in the temporary directory, on a file system that keeps it on a disk, so
// that the cold figures read it from there (on tmpfs there is no cold case and only the warm one
// is measured). The baseline reads every data file through once, in large reads with sequential
// read-ahead asked for, as a good reader would; verify reads every data file too, checks every
// block against its checksum, and checks each backup's chain and point in time from the
// manifests. Rounds alternate the two sides; a figure is the median, and every run is printed.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/workload.h"

namespace {

namespace fs = std::filesystem;
using namespace zepagent;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t VOLUME_BLOCKS = 16384;   // 1 GiB
constexpr int INCREMENTALS = 42;
constexpr std::uint64_t CHANGED_PER_INCREMENTAL = 256;
constexpr int WARM_ROUNDS = 5;
constexpr int COLD_ROUNDS = 3;
constexpr std::size_t READ_SIZE = 4 << 20;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "verify_chain: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The contents of a block at a given version: zero, text-like or random by its number.
void fill_block(std::uint64_t block, std::uint64_t version, std::uint8_t *p)
{
    switch (block % 4) {
    case 0:
        std::memset(p, 0, BLOCK_SIZE);
        break;
    case 1:
        for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
            p[i] = static_cast<std::uint8_t>("a line of text that compresses "[(i + version) % 31]);
        break;
    default:
        FastRandom(block * 1000 + version).fill(p, BLOCK_SIZE);
    }
}

// Writes one backup holding `blocks` (every block for the full backup) at `version`.
Uuid write_backup(const BackupStore &store, BackupKind kind, const Uuid &parent, const std::vector<std::uint64_t> &blocks,
                  std::uint64_t version)
{
    std::vector<std::uint8_t> bm(bitmap_bytes(VOLUME_BLOCKS));
    for (std::uint64_t b : blocks)
        bit_set(bm, b);
    std::string err;
    auto w = store.begin(kind, parent, VOLUME_BLOCKS * BLOCK_SIZE, 1048576, bm, "bench", false, &err);
    if (!w)
        die("cannot start a backup: " + err);
    std::vector<std::uint8_t> buf(BLOCK_SIZE);
    for (std::uint64_t b : w->blocks()) {
        fill_block(b, version, buf.data());
        if (!w->add_block(b, buf.data()))
            die("storing a block failed");
    }
    if (!w->commit(&err))
        die("cannot commit a backup: " + err);
    return w->uuid();
}

// Reads every data file of the store through once: the bytes read.
std::uint64_t read_data_files(const std::vector<Manifest> &backups)
{
    std::vector<char> buf(READ_SIZE);
    std::uint64_t total = 0;
    for (const Manifest &m : backups) {
        const int fd = ::open((m.dir / "data.zbk").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            die("cannot open a data file");
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            total += static_cast<std::uint64_t>(n);
        ::close(fd);
        if (n < 0)
            die("cannot read a data file");
    }
    return total;
}

// Applies `advice` to every file of every backup in the store (the data files, manifests and
// bitmaps verify reads), after writing them out when they are to be dropped.
void advise_store(const BackupStore &store, int advice)
{
    for (const fs::directory_entry &d : fs::directory_iterator(store.dir())) {
        if (!d.is_directory())
            continue;
        for (const fs::directory_entry &f : fs::directory_iterator(d.path())) {
            const int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                die("cannot open " + f.path().string());
            if (advice == POSIX_FADV_DONTNEED && ::fdatasync(fd) != 0)
                die("cannot write out " + f.path().string());
            ::posix_fadvise(fd, 0, 0, advice);
            ::close(fd);
        }
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Verify and the plain read of the store as it stands, in alternating rounds: warm after one
// warming read, cold with the store dropped from the page cache before each run.
struct Figures {
    std::size_t backups = 0;
    std::uint64_t bytes = 0;
    std::vector<double> verify_s, read_s;
};

Figures measure(const BackupStore &store, bool cold)
{
    Figures f;
    const std::vector<Manifest> backups = store.list();
    f.backups = backups.size();
    f.bytes = read_data_files(backups);
    auto before_run = [&] {
        if (cold)
            advise_store(store, POSIX_FADV_DONTNEED);
    };
    for (int r = 0; r < (cold ? COLD_ROUNDS : WARM_ROUNDS); ++r) {
        before_run();
        auto t0 = clock_type::now();
        const VerifyResult v = store.verify();
        f.verify_s.push_back(seconds_since(t0));
        if (!v.ok || v.backups.size() != backups.size())
            die("verify does not pass the chain");
        before_run();
        t0 = clock_type::now();
        if (read_data_files(backups) != f.bytes)
            die("the data files changed");
        f.read_s.push_back(seconds_since(t0));
    }
    return f;
}

std::string runs_text(const std::vector<double> &v)
{
    std::string s;
    for (double x : v) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%s%.3f", s.empty() ? "" : " ", x);
        s += buf;
    }
    return s;
}

void print(const char *what, const Figures &f)
{
    const double mib = static_cast<double>(f.bytes) / (1 << 20);
    const double v = median(f.verify_s), r = median(f.read_s);
    std::printf("%s, %2zu backups, %6.1f MiB of data files:\n"
                "    verify %.3f s (%.0f MiB/s; runs %s)\n"
                "    read of the data once %.3f s (%.0f MiB/s; runs %s)\n"
                "    ratio %.2f\n",
                what, f.backups, mib, v, mib / v, runs_text(f.verify_s).c_str(), r, mib / r, runs_text(f.read_s).c_str(),
                v / r);
}

// Whether the store's files can be dropped from the page cache: not on tmpfs, where the cache
// is where they are kept.
bool has_cold_case(const fs::path &dir)
{
    struct statfs st {};
    return ::statfs(dir.c_str(), &st) == 0 && st.f_type != TMPFS_MAGIC;
}

}  // namespace

int main()
{
    const fs::path base = fs::temp_directory_path();
    std::string tmpl = (base / "zep-verify-chain-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        die("cannot make a temporary directory");
    const fs::path dir = tmpl;
    const BackupStore store(dir / "store");
    const bool cold = has_cold_case(dir);

    const auto t_build = clock_type::now();
    std::vector<std::uint64_t> all(VOLUME_BLOCKS);
    for (std::uint64_t b = 0; b < VOLUME_BLOCKS; ++b)
        all[b] = b;
    Uuid last = write_backup(store, BackupKind::full, {}, all, 0);
    FastRandom rnd(7);
    Figures short_warm, short_cold;
    for (int i = 1; i <= INCREMENTALS; ++i) {
        std::vector<std::uint8_t> bm(bitmap_bytes(VOLUME_BLOCKS));
        while (bit_count(bm, VOLUME_BLOCKS) < CHANGED_PER_INCREMENTAL)
            bit_set(bm, rnd.below(VOLUME_BLOCKS));
        last = write_backup(store, BackupKind::incremental, last, bit_list(bm, VOLUME_BLOCKS), static_cast<std::uint64_t>(i));
        if (i == 2) {
            short_warm = measure(store, false);
            if (cold)
                short_cold = measure(store, true);
        }
    }
    const double build_s = seconds_since(t_build);
    const Figures warm = measure(store, false);
    const Figures chain_cold = cold ? measure(store, true) : Figures{};
    std::printf("chain of %zu backups (a full one of %llu MiB, %d incrementals of %llu blocks), built in %.2f s, "
                "store in %s\n",
                warm.backups, static_cast<unsigned long long>(VOLUME_BLOCKS * BLOCK_SIZE >> 20), INCREMENTALS,
                static_cast<unsigned long long>(CHANGED_PER_INCREMENTAL), build_s, base.c_str());
    print("warm", short_warm);
    print("warm", warm);
    if (cold) {
        print("cold", short_cold);
        print("cold", chain_cold);
    } else {
        std::printf("no cold figures: %s keeps its files in memory\n", base.c_str());
    }
    std::printf("ratio verify/read on the chain of %zu, warm: %.2f", warm.backups, median(warm.verify_s) / median(warm.read_s));
    if (cold)
        std::printf(", cold: %.2f", median(chain_cold.verify_s) / median(chain_cold.read_s));
    std::printf(" (goal: within 1.2)\n");
    std::printf("warm verify time per MiB, %zu against %zu backups: %.2f (1: linear in the data)\n", warm.backups,
                short_warm.backups,
                (median(warm.verify_s) / static_cast<double>(warm.bytes)) /
                    (median(short_warm.verify_s) / static_cast<double>(short_warm.bytes)));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
