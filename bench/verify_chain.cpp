// Speed of the store's verify on a long chain against reading the chain's data files once,
// measured in the same run.
//
// The store holds a 256 MiB volume (a quarter of its blocks zero, a quarter text-like, which
// compresses, half random) as a full backup and 42 incrementals of 32 changed blocks each: 43
// backups, the chain of the report; the same figures are taken at 3 backups too, to show
// that verify's time grows with the data, not with the chain. It lies in /dev/shm when the host has it (else the
// temporary directory), so both sides read from memory. The baseline reads every data file
// through once in 1 MiB reads, as cat would; verify reads every data file too, checks every
// block against its checksum, and checks each backup's chain and point in time from the
// manifests. Rounds alternate the two sides after one warming read; a figure is the median.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/workload.h"

namespace {

namespace fs = std::filesystem;
using namespace zepagent;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t VOLUME_BLOCKS = 4096;   // 256 MiB
constexpr int INCREMENTALS = 42;
constexpr std::uint64_t CHANGED_PER_INCREMENTAL = 32;
constexpr int ROUNDS = 5;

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
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (const Manifest &m : backups) {
        const int fd = ::open((m.dir / "data.zbk").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            die("cannot open a data file");
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            total += static_cast<std::uint64_t>(n);
        ::close(fd);
        if (n < 0)
            die("cannot read a data file");
    }
    return total;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Verify and the plain read of the store as it stands: medians of alternating rounds after one
// warming read.
struct Figures {
    std::size_t backups = 0;
    std::uint64_t bytes = 0;
    double verify_s = 0, read_s = 0;
};

Figures measure(const BackupStore &store)
{
    Figures f;
    const std::vector<Manifest> backups = store.list();
    f.backups = backups.size();
    f.bytes = read_data_files(backups);
    std::vector<double> verify_s, read_s;
    for (int r = 0; r < ROUNDS; ++r) {
        auto t0 = clock_type::now();
        const VerifyResult v = store.verify();
        verify_s.push_back(seconds_since(t0));
        if (!v.ok || v.backups.size() != backups.size())
            die("verify does not pass the chain");
        t0 = clock_type::now();
        if (read_data_files(backups) != f.bytes)
            die("the data files changed");
        read_s.push_back(seconds_since(t0));
    }
    f.verify_s = median(verify_s);
    f.read_s = median(read_s);
    return f;
}

}  // namespace

int main()
{
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "zep-verify-chain-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        die("cannot make a temporary directory");
    const fs::path dir = tmpl;
    const BackupStore store(dir / "store");

    const auto t_build = clock_type::now();
    std::vector<std::uint64_t> all(VOLUME_BLOCKS);
    for (std::uint64_t b = 0; b < VOLUME_BLOCKS; ++b)
        all[b] = b;
    Uuid last = write_backup(store, BackupKind::full, {}, all, 0);
    FastRandom rnd(7);
    Figures short_chain;
    for (int i = 1; i <= INCREMENTALS; ++i) {
        std::vector<std::uint8_t> bm(bitmap_bytes(VOLUME_BLOCKS));
        while (bit_count(bm, VOLUME_BLOCKS) < CHANGED_PER_INCREMENTAL)
            bit_set(bm, rnd.below(VOLUME_BLOCKS));
        last = write_backup(store, BackupKind::incremental, last, bit_list(bm, VOLUME_BLOCKS), static_cast<std::uint64_t>(i));
        if (i == 2)
            short_chain = measure(store);
    }
    const double build_s = seconds_since(t_build);
    const Figures chain = measure(store);
    std::printf("chain of %zu backups (a full one of %llu MiB, %d incrementals of %llu blocks), built in %.2f s, "
                "store in %s\n",
                chain.backups, static_cast<unsigned long long>(VOLUME_BLOCKS * BLOCK_SIZE >> 20), INCREMENTALS,
                static_cast<unsigned long long>(CHANGED_PER_INCREMENTAL), build_s, base.c_str());
    for (const Figures *f : std::initializer_list<const Figures *>{&short_chain, &chain}) {
        std::printf("%2zu backups, %6.1f MiB of data files: verify %.3f s, read of the data once %.3f s (%.0f MiB/s), "
                    "ratio %.2f\n",
                    f->backups, static_cast<double>(f->bytes) / (1 << 20), f->verify_s, f->read_s,
                    static_cast<double>(f->bytes) / (1 << 20) / f->read_s, f->verify_s / f->read_s);
    }
    std::printf("ratio verify/read on the chain of %zu: %.2f (goal: within 1.2)\n", chain.backups,
                chain.verify_s / chain.read_s);
    std::printf("verify time per MiB, %zu against %zu backups: %.2f (1: linear in the data)\n", chain.backups,
                short_chain.backups,
                (chain.verify_s / static_cast<double>(chain.bytes)) / (short_chain.verify_s / static_cast<double>(short_chain.bytes)));
    fs::remove_all(dir, ec);
    return 0;
}
