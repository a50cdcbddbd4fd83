// Fixture of the daemon's tests: an image file with an MBR and two partitions (the second ends in
// a short block) filled with random bytes, a daemon started on it in-process with its store and
// command socket in a temporary directory, a reply that records what a command said, and helpers
// that read and write volumes through their exports. The tear-down stops the daemon and finds
// nothing left behind (the host harness's check).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/backups.h"
#include "tests/support/host_test.h"
#include "zepd/zepd_daemon.h"
#include "zepd/zepd_protocol.h"

namespace zepdtest {

namespace fs = std::filesystem;
using testsupport::Bytes;

constexpr std::uint64_t SECTOR = 512;
constexpr std::uint64_t BLOCK = 65536;

// Partition 1: 8 MiB. Partition 2: 4 MiB less 2 sectors, so its last block is short.
constexpr std::uint64_t P1_START = 2048, P1_LEN = 16384;
constexpr std::uint64_t P2_START = 18432, P2_LEN = 8190;
constexpr std::uint64_t DISK_SECTORS = 28672;

inline Bytes random_bytes(std::size_t n, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(b.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return b;
}

inline void put32(Bytes &b, std::size_t off, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(off + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// A disk image of random bytes with an MBR naming the two partitions.
inline Bytes make_image(std::uint64_t seed)
{
    Bytes b = random_bytes(DISK_SECTORS * SECTOR, seed);
    std::memset(b.data(), 0, SECTOR);
    const std::uint64_t parts[2][2] = {{P1_START, P1_LEN}, {P2_START, P2_LEN}};
    for (int s = 0; s < 2; ++s) {
        const std::size_t e = 446 + 16 * static_cast<std::size_t>(s);
        b[e + 4] = 0x83;
        put32(b, e + 8, static_cast<std::uint32_t>(parts[s][0]));
        put32(b, e + 12, static_cast<std::uint32_t>(parts[s][1]));
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

inline void write_file(const fs::path &p, const Bytes &b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// What a command told its client.
class RecordingReply : public zepd::Reply {
public:
    void out(const std::string &line) override
    {
        std::lock_guard<std::mutex> g(mu_);
        outs.push_back(line);
    }
    void err(const std::string &line) override
    {
        std::lock_guard<std::mutex> g(mu_);
        errs.push_back(line);
    }
    void progress(const std::string &label, std::uint64_t, std::uint64_t, const std::string &) override
    {
        std::lock_guard<std::mutex> g(mu_);
        progress_labels.push_back(label);
    }
    bool connected() const override { return true; }

    std::string text() const
    {
        std::string t;
        for (const auto &l : outs)
            t += "out: " + l + "\n";
        for (const auto &l : errs)
            t += "err: " + l + "\n";
        return t;
    }

    std::vector<std::string> outs, errs, progress_labels;

private:
    std::mutex mu_;
};

struct CommandResult {
    int status = -1;
    std::vector<std::string> outs, errs;
    std::string text;
    // The first out line that contains `part`, or "".
    std::string line_with(const std::string &part) const
    {
        for (const auto &l : outs)
            if (l.find(part) != std::string::npos)
                return l;
        return "";
    }
};

// The number after "seq " in a line, or 0.
inline std::uint64_t seq_of(const std::string &line)
{
    for (std::size_t at = line.find("seq "); at != std::string::npos; at = line.find("seq ", at + 1)) {
        const std::size_t digits = at + 4;
        const std::size_t end = line.find_first_not_of("0123456789", digits);
        if (end != digits)
            return std::stoull(line.substr(digits, end == std::string::npos ? std::string::npos : end - digits));
    }
    return 0;
}

class ZepdTest : public testsupport::HostTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HostTest::SetUp());
        tmp = testsupport::make_temp_dir("zepd-test");
        ASSERT_FALSE(tmp.empty());
        image_path = tmp / "disk.img";
        image = make_image(7);
        write_file(image_path, image);
        config.images = {image_path.string()};
        config.store = (tmp / "store").string();
        config.control = (tmp / "ctl.sock").string();
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }

    void TearDown() override
    {
        daemon.reset();
        HostTest::TearDown();
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    void start_daemon()
    {
        std::string error;
        daemon = zepd::Daemon::start(config, &error);
        ASSERT_TRUE(daemon) << error;
    }

    CommandResult run(const std::string &request)
    {
        RecordingReply r;
        CommandResult c;
        c.status = daemon->run_command(request, r);
        c.outs = r.outs;
        c.errs = r.errs;
        c.text = r.text();
        return c;
    }

    std::unique_ptr<zepd::Export> open(const std::string &name, bool read_only = false)
    {
        std::string error;
        auto e = daemon->open_export(name, read_only, &error);
        EXPECT_TRUE(e) << name << ": " << error;
        return e;
    }

    static Bytes read_all(zepd::Export &e)
    {
        Bytes b(e.info().bytes);
        for (std::uint64_t off = 0; off < b.size(); off += BLOCK) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(BLOCK, b.size() - off));
            EXPECT_EQ(e.pread(b.data() + off, n, off), 0) << "at " << off;
        }
        return b;
    }

    static void write_all(zepd::Export &e, const Bytes &b)
    {
        for (std::uint64_t off = 0; off < b.size(); off += BLOCK) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(BLOCK, b.size() - off));
            ASSERT_EQ(e.pwrite(b.data() + off, n, off, false), 0) << "at " << off;
        }
    }

    // A backup of the volume: the reply's line of it, with the exit status checked.
    std::string backup(const std::string &volume, bool full = false)
    {
        const CommandResult c = run(std::string(R"({"command":"backup","volume":")") + volume + "\"" +
                                    (full ? R"(,"full":true)" : "") + "}");
        EXPECT_EQ(c.status, zepd::EXIT_OK) << c.text;
        const std::string line = c.line_with(" backup ");
        EXPECT_NE(line, "") << c.text;
        return line;
    }

    // The point restored to a new file: its bytes.
    Bytes restored(std::uint64_t seq)
    {
        const fs::path out = tmp / ("restored-" + std::to_string(seq) + "-" + std::to_string(restores_++));
        const CommandResult c = run(R"({"command":"restore","seq":)" + std::to_string(seq) + R"(,"output":")" +
                                    out.string() + "\"}");
        EXPECT_EQ(c.status, zepd::EXIT_OK) << c.text;
        Bytes b = testsupport::read_file(out);
        fs::remove(out);
        return b;
    }

    // The status lines that begin with the volume's name and a space.
    std::string status_of(const std::string &volume)
    {
        const CommandResult c = run(R"({"command":"status"})");
        EXPECT_EQ(c.status, zepd::EXIT_OK) << c.text;
        for (const auto &l : c.outs)
            if (l.rfind(volume + " ", 0) == 0)
                return l;
        return "";
    }

    fs::path tmp, image_path;
    Bytes image;   // what the image file held before the daemon started
    zepd::DaemonConfig config;
    std::unique_ptr<zepd::Daemon> daemon;

private:
    int restores_ = 0;
};

}  // namespace zepdtest
