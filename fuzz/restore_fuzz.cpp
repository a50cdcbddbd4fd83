// Coverage-guided fuzzing (libFuzzer) of the live-restore driver through its control device
// "tarnelctl", with the snapshot driver loaded beside it.
//
// Each input is a small program run against a fresh host: a memory disk "fz" with three
// partitions (the first starts off any page boundary, the second ends in a partial 64 KiB block,
// the third is small and serves as a save area), both modules loaded, /dev/tarnelctl and
// /dev/zepctl made. The program opens and closes up to four handles on either device and sends
// ioctls (the known commands of both drivers most of the time, raw numbers sometimes) with records
// built from the input and steered towards deep paths: device numbers of the real volumes, bitmap
// lengths that fit or miss by one, bitmaps with a few blocks to restore, save-area extents on the
// third partition, the journal record of MAINTAIN_BEGIN with its two arrays, answers to CMD_INIT
// and CMD_RELEASE, and the hand-over records END_VOLRESTORE gave, passed on to the snapshot driver.
// It reads the 24-byte requests and writes 65560-byte answers whose tokens are steered to the
// requests read (and to wrong ones), or serves a request in one step; maintenance calls can
// answer the command they receive at once. Pointers are valid, null, below every mapping, running
// into an inaccessible page, read-only or non-canonical. Volume reads and writes make fetches and
// write-backs pending; the reboot notifier asks every restore to end; allocation, user-copy and
// disk faults are injected, queue limits changed and the clock advanced. An op can be handed to
// the agent thread or the user thread, so that one thread waits (a take for its CMD_INIT answer,
// a release, a volume read for its fetch) while the fuzzing thread serves it.
//
// Operations that wait for an agent or a time-out legitimately block: the watchdog ends them the
// way the drivers expect to be ended, first with SIGUSR1 (the one signal an attached agent thread
// never blocks), then by advancing the clock past every time-out (a day). An operation still
// running after five seconds of real time despite that is a hang and aborts with its name.
//
// Besides the sanitizers, what the driver hands the agent is checked: a request names a whole
// 64 KiB block of a volume, and a journal delivers no more entries than its capacity, each for a
// byte inside a bitmap. After the program every handle is closed, both modules unloaded and the
// disk removed; any memory, page, descriptor, block unit, thread or module reference left over, a
// failed unload or a queue left with a foreign submission function aborts with a message
// (libFuzzer keeps the input).
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/module.h"
#include "kern/sched.h"
#include "kern/syscalls.h"
#include "kern/time.h"
#include "tests/support/host.h"
#include "tests/support/volume_io.h"
#include "zepbmr/zep_ctldef.h"
#include "zepbmr/zepctl_shell.h"
#include "zepctl/zepctl_def.h"
#include "zepctl/zepctl_shell.h"

namespace {

using namespace fuzzhost;
using zepbmr::readbuf;

// ---- Geometry of the disk -----------------------------------------------------------------

constexpr kern::sector_t P1_START = 63;
constexpr kern::sector_t P1_LEN = 8192;   // 64 blocks, an 8-byte bitmap
constexpr kern::sector_t P2_START = P1_START + P1_LEN;
constexpr kern::sector_t P2_LEN = 1000;   // 7 blocks and a partial one of 104 sectors
constexpr kern::sector_t P3_START = P2_START + P2_LEN;
constexpr kern::sector_t P3_LEN = 64;     // the save area: 32 KiB
constexpr kern::sector_t DISK_SECTORS = P3_START + P3_LEN + 64;

constexpr kern::sector_t part_len(int partno)
{
    return partno == 1 ? P1_LEN : partno == 2 ? P2_LEN : partno == 3 ? P3_LEN : DISK_SECTORS;
}
constexpr std::uint32_t bitmap_len(int partno)
{
    return static_cast<std::uint32_t>((part_len(partno) + zepbmr::SECTORS_PER_BITMAP_BYTE - 1) /
                                      zepbmr::SECTORS_PER_BITMAP_BYTE);
}
// No session's bitmap is longer than the whole disk's.
constexpr std::uint32_t MAX_BITMAP = bitmap_len(0);

constexpr int MAX_OPS = 64;
constexpr int MAX_HANDLES = 4;
constexpr const char *BMR_NODE = "/dev/tarnelctl";
constexpr unsigned long PAST_EVERY_TIMEOUT = zepbmr::REQUEST_TIMEOUT + 1;

// Where the journal's arrays go in the data area, and how many entries they hold.
constexpr std::size_t JOURNAL_BYTES_AT = 4096;
constexpr std::size_t JOURNAL_POSITIONS_AT = 20480;
constexpr std::uint32_t JOURNAL_ROOM = 16384;
constexpr std::uint32_t UNTOUCHED = 0xFFFFFFFF;

// The collection record MAINTAIN_BEGIN's readbuf.buf points to.
struct journal_record {
    std::uint64_t bytes;
    std::uint64_t positions;
    std::uint32_t count;
    std::uint32_t capacity;
};

// ---- Actors ----------------------------------------------------------------------------------

actor &g_main_actor = *new actor;
actor &g_agent_actor = *new actor;
actor &g_user_actor = *new actor;
helper_thread &g_agent = *new helper_thread(g_agent_actor);
helper_thread &g_user = *new helper_thread(g_user_actor);

// ---- What the agent learnt ---------------------------------------------------------------------

// What the agent side learnt from the drivers during one program, for the records it sends later:
// the tokens of the requests it read (newest first), the token of the last CMD_RELEASE, the
// restore driver's end-of-I/O address and the hand-over records of the last END_VOLRESTORE.
// Shared by the agent threads.
class agent_memory {
public:
    static constexpr int FETCHES = 8;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::memset(fetch_, 0, sizeof(fetch_));
        release_ = endio_ = 0;
        handover_ = {};
        records_.clear();
    }

    void add_fetch(std::uint64_t token)
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::memmove(fetch_ + 1, fetch_, sizeof(fetch_) - sizeof(fetch_[0]));
        fetch_[0] = token;
    }

    std::uint64_t fetch(unsigned back)
    {
        std::lock_guard<std::mutex> lock(mu_);
        return fetch_[back % FETCHES];
    }

    void set_release(std::uint64_t token)
    {
        std::lock_guard<std::mutex> lock(mu_);
        release_ = token;
    }

    std::uint64_t release()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return release_;
    }

    void set_endio(std::uint64_t address)
    {
        std::lock_guard<std::mutex> lock(mu_);
        endio_ = address;
    }

    std::uint64_t endio()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return endio_;
    }

    // n records from where the agent's table lies (perhaps misaligned).
    void set_handover(const zepbmr::devqueues &header, const std::uint8_t *records, std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mu_);
        handover_ = header;
        records_.resize(n);
        if (n)
            std::memcpy(records_.data(), records, n * sizeof(zepbmr::devqueueinfo));
    }

    zepbmr::devqueues handover(std::vector<zepbmr::devqueueinfo> *records)
    {
        std::lock_guard<std::mutex> lock(mu_);
        *records = records_;
        return handover_;
    }

private:
    std::mutex mu_;
    std::uint64_t fetch_[FETCHES] = {};
    std::uint64_t release_ = 0;
    std::uint64_t endio_ = 0;
    zepbmr::devqueues handover_{};
    std::vector<zepbmr::devqueueinfo> records_;
};

agent_memory &g_memory = *new agent_memory;

// A token as an answer carries it: a request's (mostly the newest), the release's, none, one
// near a real one, or any value.
std::uint64_t read_token(input &in)
{
    const std::uint8_t sel = in.u8();
    switch (sel % 8) {
    case 0:
    case 1:
    case 2: return g_memory.fetch(0);
    case 3: return g_memory.fetch(1 + (sel >> 3) % (agent_memory::FETCHES - 1));
    case 4: return g_memory.release();
    case 5: return 0;
    case 6: return g_memory.fetch(0) + 8 * (1 + (sel >> 3));
    default: return in.u64();
    }
}

// ---- The host of one input -------------------------------------------------------------------

using testsupport::queue_fn;

struct host {
    std::unique_ptr<kern::sim_disk> disk;
    kern::make_request_fn *orig_fn = nullptr;
    int fds[MAX_HANDLES] = {-1, -1, -1, -1};
    bool on_restore_driver[MAX_HANDLES] = {};   // the handle is one of "tarnelctl"'s
    bool zepctl_unloads_first = false;
};

// Memory the agent's own pointers lead to: what the driver wrote there can be read back.
bool readable(user_ptr p)
{
    return p.kind == ptr_kind::valid || p.kind == ptr_kind::valid2 || p.kind == ptr_kind::misaligned;
}

// ---- Checks of what the driver hands the agent -------------------------------------------------

// A request names a whole block inside the largest volume.
void check_request(const readbuf &rq)
{
    char detail[120];
    std::snprintf(detail, sizeof(detail), ": start_pos 0x%llx buflen %u",
                  static_cast<unsigned long long>(rq.start_pos), rq.buflen);
    if (rq.start_pos % zepbmr::size4bit != 0 || rq.start_pos >= DISK_SECTORS * zepbmr::SECTOR_SIZE ||
        rq.buflen != zepbmr::size4bit)
        finding("a request read from the control device names no block of a volume", detail);
}

// A journal delivers at most its capacity, each entry a byte inside a bitmap (positions: where
// the agent's array lies, perhaps misaligned; null when it cannot be read).
void check_journal(const journal_record &rec, const std::uint8_t *positions)
{
    if (rec.count == UNTOUCHED)
        return;
    char detail[120];
    std::snprintf(detail, sizeof(detail), ": count %u capacity %u", rec.count, rec.capacity);
    if (rec.count > rec.capacity || rec.count > JOURNAL_ROOM)
        finding("a journal delivered more entries than it holds", detail);
    for (std::uint32_t i = 0; positions && i < rec.count; ++i) {
        std::uint32_t at;
        std::memcpy(&at, positions + i * sizeof(at), sizeof(at));
        if ((at & ~0x80000000u) >= MAX_BITMAP) {
            std::snprintf(detail, sizeof(detail), ": entry %u of %u at byte %u", i, rec.count, at);
            finding("a journal entry names a byte outside every bitmap", detail);
        }
    }
}

// ---- Records ---------------------------------------------------------------------------------

enum class rec {
    none,
    attach,        // INIT_DEV: devno, or a bare 0 or -1
    volinfo,
    result,
    restore,       // TAKE_VOLRESTORE: readbuf with both bitmaps
    bitmap,        // readbuf with one bitmap
    ranges,        // SET_BITMAPRANGE: readbuf with the save device and its extents
    count,         // SAVE_BITMAP: a 32-bit count
    journal,       // MAINTAIN_BEGIN: readbuf with the credit and the journal record
    answer,        // MAINTAIN_END: readbuf answering a command
    autorecovery,  // SET_AUTORECOVERY: a 32-bit value, or a bare 0 or -1
    end_restore,   // END_VOLRESTORE: devqueues with room for records
    out8,          // GET_AUTORECOVERY_ENDIO: 8 bytes back
    zdevno,        // the snapshot driver's devno
    ctlparas,      // the snapshot driver's tuning with the restore driver's end-of-I/O address
    handover,      // TARNEL_FINISH_NOTIFY: the records END_VOLRESTORE gave
};

struct command {
    unsigned cmd;
    rec kind;
};

constexpr command COMMANDS[] = {
    {zepbmr::ZEPBMR_IOC_INIT_DEV, rec::attach},
    {zepbmr::ZEPBMR_IOC_EXIT_DEV, rec::none},
    {zepbmr::ZEPBMR_IOC_TAKE_SNAPSHOT, rec::volinfo},
    {zepbmr::ZEPBMR_IOC_RELEASE_SNAPSHOT, rec::result},
    {zepbmr::ZEPBMR_IOC_TAKE_VOLRESTORE, rec::restore},
    {zepbmr::ZEPBMR_IOC_RELEASE_VOLRESTORE, rec::none},
    {zepbmr::ZEPBMR_IOC_IS_SNAPSHOT_EXIST, rec::volinfo},
    {zepbmr::ZEPBMR_IOC_GET_VERIFYINFO, rec::volinfo},
    {zepbmr::ZEPBMR_IOC_SET_EXCEPTIONBITMAP, rec::bitmap},
    {zepbmr::ZEPBMR_IOC_GET_INCREMENTBITMAP, rec::bitmap},
    {zepbmr::ZEPBMR_IOC_SET_BITMAPRANGE, rec::ranges},
    {zepbmr::ZEPBMR_IOC_SAVE_BITMAP, rec::count},
    {zepbmr::ZEPBMR_IOC_MAINTAIN_BEGIN, rec::journal},
    {zepbmr::ZEPBMR_IOC_MAINTAIN_END, rec::answer},
    {zepbmr::ZEPBMR_IOC_SET_AUTORECOVERY, rec::autorecovery},
    {zepbmr::ZEPBMR_IOC_END_VOLRESTORE, rec::end_restore},
    {zepbmr::ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO, rec::out8},
    {0xCA00, rec::none},
    {0xC018CA10, rec::none},
    {zepctl::ZEPCTL_IOC_INSTALL_DEV, rec::zdevno},
    {zepctl::ZEPCTL_IOC_UNINSTALL_DEV, rec::none},
    {zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK, rec::volinfo},
    {zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, rec::result},
    {zepctl::ZEPCTL_IOC_SET_CTLPARAS, rec::ctlparas},
    {zepctl::ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, rec::handover},
};
constexpr std::size_t N_COMMANDS = std::size(COMMANDS);

// A pointer inside the pointee, to an array of the data area the driver writes.
struct nested_ptr {
    std::size_t offset = 0;        // where in the pointee the address goes
    std::size_t area_offset = 0;   // where in the data area the array lies
    user_ptr p;
};

// A record as the agent lays it out, plus the buffer or table it points to.
struct ioctl_args {
    unsigned cmd = 0;
    rec kind = rec::none;
    bool bare = false;                   // arg is bare_arg itself, no record
    unsigned long bare_arg = 0;
    std::uint8_t record[256] = {};
    std::size_t record_len = 0;
    user_ptr record_ptr;
    std::vector<std::uint8_t> pointee;
    user_ptr pointee_ptr;
    std::size_t pointer_offset = 0;      // where in the record the pointee's address goes
    bool has_pointee = false;
    nested_ptr nested[2];
    int n_nested = 0;
};

template <class T>
void put_record(ioctl_args &a, const T &v)
{
    std::memcpy(a.record, &v, sizeof(v));
    a.record_len = sizeof(v);
}

// A volume by device number: the disk's partitions and the whole disk mostly, then one that does
// not exist, another disk, or any number.
void read_devnum(input &in, const host &h, std::uint32_t *major, std::uint32_t *minor)
{
    const std::uint8_t sel = in.u8();
    *major = h.disk->major();
    switch (sel % 8) {
    case 0:
    case 1: *minor = 1; break;
    case 2: *minor = 2; break;
    case 3: *minor = 0; break;
    case 4: *minor = 3; break;
    case 5: *minor = 4; break;                 // no such partition
    case 6: *major += 1; *minor = 0; break;    // no such disk
    default:
        *major = in.u32();
        *minor = in.u32();
        break;
    }
}

// A length in bitmap bytes for one of the volumes (times `per_volume` bitmaps): exact, one more,
// one less, none, or any value.
std::uint32_t read_bitmap_bytes(input &in, std::uint32_t per_volume)
{
    const std::uint8_t sel = in.u8();
    const std::uint32_t exact = per_volume * bitmap_len((sel & 3) == 3 ? 0 : 1 + (sel & 3));
    switch ((sel >> 2) % 8) {
    case 4: return exact + 1;
    case 5: return exact - 1;
    case 6: return 0;
    case 7: return in.u32();
    default: return exact;
    }
}

// A bitmap's contents: every block, none, a few blocks from the input, or bytes from the input.
void fill_bitmap(input &in, std::uint8_t *bm, std::size_t len)
{
    const std::uint8_t sel = in.u8();
    if (len == 0)
        return;
    switch (sel % 4) {
    case 0: std::memset(bm, 0xFF, len); break;
    case 1: std::memset(bm, 0, len); break;
    case 2:
        std::memset(bm, 0, len);
        for (int i = 0; i < 1 + (sel >> 2) % 3; ++i) {
            const std::size_t block = in.u8() % (len * 8);
            bm[block / 8] |= static_cast<std::uint8_t>(1u << (block % 8));
        }
        break;
    default:
        std::memset(bm, 0, len);
        for (std::size_t i = 0; i < len && i < 16; ++i)
            bm[i] = in.u8();
        break;
    }
}

constexpr std::size_t MAX_POINTEE = user_arena::DATA - 4096;

void set_pointee(ioctl_args &a, std::size_t offset, input &in, std::size_t len)
{
    a.pointer_offset = offset;
    a.pointee_ptr = read_ptr(in);
    a.pointee.assign(std::min(len, MAX_POINTEE), 0);
    a.has_pointee = true;
}

void make_attach(input &in, const host &h, ioctl_args &a)
{
    const std::uint8_t sel = in.u8();
    if (sel % 8 == 6 || sel % 8 == 7) {
        a.bare = true;
        a.bare_arg = sel % 8 == 6 ? 0 : ~0UL;
        return;
    }
    zepbmr::devno d{};
    read_devnum(in, h, &d.major, &d.minor);
    put_record(a, d);
}

void make_volinfo(input &in, ioctl_args &a)
{
    zepbmr::volinfo v{};
    const std::uint8_t mode = in.u8();
    v.mode = mode % 5 < 4 ? mode % 5 : static_cast<std::int8_t>(mode);
    std::memset(v.uuid, in.u8(), sizeof(v.uuid));
    const std::uint8_t len = in.u8();
    switch (len % 5) {
    case 0: v.volume_len = static_cast<std::int64_t>(P1_LEN * 512); break;
    case 1: v.volume_len = static_cast<std::int64_t>(P2_LEN * 512); break;
    case 2: v.volume_len = 0; break;
    case 3: v.volume_len = -1; break;
    default: v.volume_len = static_cast<std::int64_t>(in.u64()); break;
    }
    put_record(a, v);
}

void make_result(input &in, ioctl_args &a)
{
    zepbmr::resultinfo r{};
    const std::uint8_t sel = in.u8();
    r.result = sel % 4 == 0 ? zepbmr::RESULT_BACKUP_DONE : sel % 4 == 1 ? zepbmr::RESULT_BACKUP_FAILED
             : sel % 4 == 2 ? zepbmr::RESULT_RESET : static_cast<std::int8_t>(sel);
    std::memset(r.uuid, in.u8(), sizeof(r.uuid));
    put_record(a, r);
}

// Restore bitmap then increment bitmap, half the length each; restore-on-read now and then.
void make_restore(input &in, ioctl_args &a)
{
    readbuf rb{};
    const std::uint8_t sel = in.u8();
    rb.start_pos = sel % 4 == 0 ? ~std::uint64_t{0} : sel % 4 == 1 ? in.u64() : 0;
    rb.buflen = read_bitmap_bytes(in, 2);
    put_record(a, rb);
    set_pointee(a, offsetof(readbuf, buf), in, rb.buflen);
    const std::size_t half = a.pointee.size() / 2;
    fill_bitmap(in, a.pointee.data(), half);
    fill_bitmap(in, a.pointee.data() + half, a.pointee.size() - half);
}

void make_bitmap(input &in, ioctl_args &a)
{
    readbuf rb{};
    rb.buflen = read_bitmap_bytes(in, 1);
    put_record(a, rb);
    set_pointee(a, offsetof(readbuf, buf), in, rb.buflen);
    fill_bitmap(in, a.pointee.data(), a.pointee.size());
}

// An extent of the save area on the third partition: aligned or not, of lengths that hold both
// copies of a bitmap or not, the end marker.
zepbmr::bitmaprange read_extent(input &in)
{
    zepbmr::bitmaprange e{};
    const std::uint8_t start = in.u8();
    const std::uint8_t len = in.u8();
    const std::uint64_t at = start;
    e.start_pos = at < 0xE0 ? at % 56 * 512 : at < 0xF0 ? at * 512 + 100 : in.u64();
    static constexpr std::uint32_t LENS[] = {1024, 2048, 512, 4096, 1536, 0, zepbmr::BITMAPRANGE_END, 1000};
    e.len = len < 0xF0 ? LENS[len % std::size(LENS)] : in.u32();
    return e;
}

void make_ranges(input &in, const host &h, ioctl_args &a)
{
    const std::uint8_t sel = in.u8();
    std::vector<zepbmr::bitmaprange> list(sel % 4);
    for (zepbmr::bitmaprange &e : list)
        e = read_extent(in);
    if (!(sel & 0x10))
        list.push_back({0, zepbmr::BITMAPRANGE_END, {}});
    std::uint32_t major, minor;
    if (sel & 0x20) {
        read_devnum(in, h, &major, &minor);
    } else {
        major = h.disk->major();
        minor = 3;
    }
    readbuf rb{};
    rb.start_pos = std::uint64_t{major} << 32 | minor;
    const std::uint32_t bytes = static_cast<std::uint32_t>(list.size() * sizeof(zepbmr::bitmaprange));
    rb.buflen = sel & 0x40 ? in.u32() : sel & 0x80 ? bytes + 8 : bytes;
    put_record(a, rb);
    set_pointee(a, offsetof(readbuf, buf), in, bytes);
    if (bytes)
        std::memcpy(a.pointee.data(), list.data(), bytes);
}

std::int32_t read_small(input &in)
{
    static constexpr std::int32_t VALUES[] = {0, 1, 2, -1, 3, -3, -4, 17};
    const std::uint8_t sel = in.u8();
    return sel < 0xF0 ? VALUES[sel % std::size(VALUES)] : static_cast<std::int32_t>(in.u32());
}

void make_count(input &in, ioctl_args &a) { put_record(a, read_small(in)); }

void make_autorecovery(input &in, ioctl_args &a)
{
    const std::uint8_t sel = in.u8();
    if (sel % 4 < 2) {
        a.bare = true;
        a.bare_arg = sel % 4 == 0 ? 0 : ~0UL;
        return;
    }
    put_record(a, sel % 4 == 2 ? std::int32_t{1} : read_small(in));
}

// The agent's credit: 2 mostly (the sweep may go on), else values around it.
std::int32_t read_credit(input &in)
{
    const std::uint8_t sel = in.u8();
    switch (sel % 8) {
    case 4: return 1;
    case 5: return 0;
    case 6: return 100;
    case 7: return -1;
    default: return 2;
    }
}

void make_journal(input &in, ioctl_args &a)
{
    readbuf rb{};
    rb.buflen = static_cast<std::uint32_t>(read_credit(in));
    put_record(a, rb);
    set_pointee(a, offsetof(readbuf, buf), in, sizeof(journal_record));
    const journal_record jr{0, 0, UNTOUCHED, 0};
    std::memcpy(a.pointee.data(), &jr, sizeof(jr));
    a.nested[0] = {offsetof(journal_record, bytes), JOURNAL_BYTES_AT, read_ptr(in)};
    a.nested[1] = {offsetof(journal_record, positions), JOURNAL_POSITIONS_AT, read_ptr(in)};
    a.n_nested = 2;
}

void make_answer(input &in, ioctl_args &a)
{
    readbuf rb{};
    const std::uint8_t sel = in.u8();
    rb.start_pos = sel % 4 == 0 ? zepbmr::CMD_INIT : sel % 4 == 1 ? zepbmr::CMD_RELEASE : sel % 4 == 2 ? 0 : in.u64();
    rb.buflen = sel & 0x10 ? zepbmr::INIT_FAILED : sel & 0x20 ? in.u32() : 0;
    rb.buf = read_token(in);
    put_record(a, rb);
}

void make_end_restore(input &in, ioctl_args &a)
{
    zepbmr::devqueues d{};
    const std::uint8_t sel = in.u8();
    static constexpr std::uint32_t SIZES[] = {1, 2, 4, 0, 3, 1, 2, 0x10000000};
    d.size = sel < 0xF0 ? SIZES[sel % std::size(SIZES)] : in.u32();
    put_record(a, d);
    set_pointee(a, offsetof(zepbmr::devqueues, queues), in, std::min<std::uint32_t>(d.size, 8) * sizeof(zepbmr::devqueueinfo));
}

void make_zdevno(input &in, const host &h, ioctl_args &a)
{
    zepctl::devno d{};
    read_devnum(in, h, &d.major, &d.minor);
    put_record(a, d);
}

void make_ctlparas(input &in, ioctl_args &a)
{
    zepctl::ctlparas p{};
    const std::uint8_t sel = in.u8();
    p.autorecovery_endio = sel % 4 < 2 ? g_memory.endio() : sel % 4 == 2 ? 0 : in.u64();
    put_record(a, p);
}

// The records END_VOLRESTORE gave, passed on unchanged mostly; now and then with one field
// changed, or claiming more records than there are.
void make_handover(input &in, ioctl_args &a)
{
    std::vector<zepbmr::devqueueinfo> records;
    zepbmr::devqueues d = g_memory.handover(&records);
    const std::uint8_t sel = in.u8();
    if (!records.empty() && sel % 8 == 5) {
        zepbmr::devqueueinfo &r = records[in.u8() % records.size()];
        std::uint64_t *field = (sel >> 3) % 3 == 0 ? &r.queue : (sel >> 3) % 3 == 1 ? &r.saved_fn : &r.fn;
        *field = (sel & 0x80) ? in.u64() : *field + 1;
    } else if (sel % 8 == 6) {
        d.count = d.size + 1;
    } else if (sel % 8 == 7) {
        d.size = in.u32();
        d.count = in.u32();
    }
    put_record(a, d);
    set_pointee(a, offsetof(zepbmr::devqueues, queues), in, records.size() * sizeof(zepbmr::devqueueinfo));
    if (!records.empty())
        std::memcpy(a.pointee.data(), records.data(), a.pointee.size());
}

ioctl_args make_ioctl(input &in, const host &h)
{
    ioctl_args a;
    const std::uint8_t sel = in.u8();
    if (sel < 0xF0) {
        a.cmd = COMMANDS[sel % N_COMMANDS].cmd;
        a.kind = COMMANDS[sel % N_COMMANDS].kind;
    } else {
        a.cmd = in.u32();
    }
    a.record_ptr = read_ptr(in);
    switch (a.kind) {
    case rec::none:
        a.record_len = std::min<std::size_t>(ioc_size(a.cmd), sizeof(a.record));
        in.bytes(a.record, a.record_len);
        break;
    case rec::attach: make_attach(in, h, a); break;
    case rec::volinfo: make_volinfo(in, a); break;
    case rec::result: make_result(in, a); break;
    case rec::restore: make_restore(in, a); break;
    case rec::bitmap: make_bitmap(in, a); break;
    case rec::ranges: make_ranges(in, h, a); break;
    case rec::count: make_count(in, a); break;
    case rec::journal: make_journal(in, a); break;
    case rec::answer: make_answer(in, a); break;
    case rec::autorecovery: make_autorecovery(in, a); break;
    case rec::end_restore: make_end_restore(in, a); break;
    case rec::out8: a.record_len = 8; break;
    case rec::zdevno: make_zdevno(in, h, a); break;
    case rec::ctlparas: make_ctlparas(in, a); break;
    case rec::handover: make_handover(in, a); break;
    }
    return a;
}

// What a successful command handed back that later records use, and the checks of it.
void learn(const ioctl_args &a, unsigned long arg, unsigned long pointee, long result)
{
    if (result != 0 || !readable(a.record_ptr))
        return;
    if (a.kind == rec::out8) {
        std::uint64_t address;
        std::memcpy(&address, reinterpret_cast<const void *>(arg), sizeof(address));
        g_memory.set_endio(address);
    } else if (a.kind == rec::journal) {
        readbuf rb;
        std::memcpy(&rb, reinterpret_cast<const void *>(arg), sizeof(rb));
        if (rb.start_pos == zepbmr::CMD_RELEASE)
            g_memory.set_release(rb.buf);
    } else if (a.kind == rec::end_restore && readable(a.pointee_ptr)) {
        zepbmr::devqueues d;
        std::memcpy(&d, reinterpret_cast<const void *>(arg), sizeof(d));
        const std::size_t n = std::min<std::size_t>(d.count, a.pointee.size() / sizeof(zepbmr::devqueueinfo));
        g_memory.set_handover(d, reinterpret_cast<const std::uint8_t *>(pointee), n);
    }
}

// The journal a maintenance call delivered (whatever it returned), when its record and
// positions lie where the agent can read them.
void check_delivered_journal(const ioctl_args &a, unsigned long pointee, unsigned long positions)
{
    if (a.kind != rec::journal || !readable(a.pointee_ptr))
        return;
    journal_record jr;
    std::memcpy(&jr, reinterpret_cast<const void *>(pointee), sizeof(jr));
    check_journal(jr, readable(a.nested[1].p) ? reinterpret_cast<const std::uint8_t *>(positions) : nullptr);
}

long run_ioctl(actor &who, int fd, ioctl_args a)
{
    user_arena &ar = who.arena;
    unsigned long arg = a.bare_arg;
    unsigned long pointee = 0;
    unsigned long nested[2] = {};
    if (!a.bare) {
        for (int i = 0; i < a.n_nested; ++i) {
            nested[i] = place(ar, ar.data + a.nested[i].area_offset, a.nested[i].p, nullptr, 0);
            std::memcpy(a.pointee.data() + a.nested[i].offset, &nested[i], sizeof(nested[i]));
        }
        if (a.has_pointee) {
            pointee = place(ar, ar.data, a.pointee_ptr, a.pointee.data(), a.pointee.size());
            std::memcpy(a.record + a.pointer_offset, &pointee, sizeof(pointee));
        }
        arg = place(ar, ar.record, a.record_ptr, a.record, a.record_len);
    }
    const long r = guarded_ioctl(who, fd, a.cmd, arg);
    if (!a.bare) {
        check_delivered_journal(a, pointee, nested[1]);
        learn(a, arg, pointee, r);
    }
    return r;
}

// ---- The command channel ------------------------------------------------------------------------

// Mostly the exact size of a request or an answer, else a size around it.
std::size_t read_count(input &in, std::size_t exact)
{
    static constexpr std::size_t SIZES[] = {
        0, 1, 23, 25, 4096, 65536, 65559, 65561, 0xFFFFFFFFu, (std::size_t{1} << 32) + 24,
        (std::size_t{1} << 32) + 65560, ~std::size_t{0},
    };
    const std::uint8_t sel = in.u8();
    return sel < 0xC0 ? exact : SIZES[sel % std::size(SIZES)];
}

// A request read into the agent's memory; one of the restore driver's is checked and its token
// remembered (the snapshot driver's channel has messages of its own).
ssize_t read_request(actor &who, int fd, bool restore_driver, std::size_t count, user_ptr p, readbuf *out)
{
    const unsigned long addr = place(who.arena, who.arena.data, p, nullptr, 0);
    const ssize_t r = guarded_read(who, fd, addr, count);
    if (r == static_cast<ssize_t>(zepbmr::REQUEST_SIZE)) {
        std::memcpy(out, reinterpret_cast<const void *>(addr), sizeof(*out));
        if (restore_driver) {
            check_request(*out);
            g_memory.add_fetch(out->buf);
        }
    }
    return r;
}

// An answer: the header with the token and buflen, then the block, one fill byte.
struct answer {
    std::uint64_t token = 0;
    std::uint32_t buflen = zepbmr::size4bit;
    std::uint8_t fill = 0;
};

ssize_t write_answer(actor &who, int fd, std::size_t count, user_ptr p, const answer &ans)
{
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(count, zepbmr::ANSWER_SIZE + 4096), ans.fill);
    readbuf hdr{};
    hdr.buflen = ans.buflen;
    hdr.buf = ans.token;
    if (!bytes.empty())
        std::memcpy(bytes.data(), &hdr, std::min(sizeof(hdr), bytes.size()));
    return guarded_write(who, fd, place(who.arena, who.arena.data, p, bytes.data(), bytes.size()), count);
}

std::uint32_t read_answer_buflen(input &in)
{
    const std::uint8_t sel = in.u8();
    return sel % 8 < 6 ? zepbmr::size4bit : sel % 8 == 6 ? zepbmr::FETCH_REFUSED : in.u32();
}

// One request served as the agent's reader serves it: read, then answered by its token with
// the block (how: which token, refused or not, where the answer lies).
void serve(actor &who, int fd, bool restore_driver, std::uint8_t how, std::uint8_t fill)
{
    readbuf rq{};
    if (read_request(who, fd, restore_driver, zepbmr::REQUEST_SIZE, {}, &rq) != static_cast<ssize_t>(zepbmr::REQUEST_SIZE))
        return;
    answer ans;
    ans.fill = fill;
    switch (how % 8) {
    case 5: ans.token = g_memory.fetch(1); break;
    case 6: ans.token = rq.buf + 8; break;
    case 7: ans.token = 0; break;
    default: ans.token = rq.buf; break;
    }
    ans.buflen = (how >> 3) % 4 == 3 ? zepbmr::FETCH_REFUSED : zepbmr::size4bit;
    user_ptr p;
    if ((how >> 5) == 7) {   // the block runs into the inaccessible page
        p.kind = ptr_kind::straddle;
        p.param = static_cast<std::uint16_t>(zepbmr::REQUEST_SIZE + 4096 * (how % 16) + 100);
    }
    write_answer(who, fd, zepbmr::ANSWER_SIZE, p, ans);
}

// One maintenance call as the agent's maintenance thread makes it, and the answer to the command
// it received (how: answered right, refused or with a wrong token, or left unanswered).
void maintain(actor &who, int fd, std::int32_t credit, std::uint8_t how)
{
    user_arena &ar = who.arena;
    auto *jr = reinterpret_cast<journal_record *>(ar.data);
    *jr = {reinterpret_cast<std::uint64_t>(ar.data + JOURNAL_BYTES_AT),
           reinterpret_cast<std::uint64_t>(ar.data + JOURNAL_POSITIONS_AT), UNTOUCHED, 0};
    auto *rb = reinterpret_cast<readbuf *>(ar.record);
    *rb = {};
    rb->buflen = static_cast<std::uint32_t>(credit);
    rb->buf = reinterpret_cast<std::uint64_t>(jr);
    long r;
    {
        guarded g(who, "maintain begin");
        r = traced(who.name, "maintain begin", static_cast<unsigned long>(credit),
                   kern::sys_ioctl(fd, zepbmr::ZEPBMR_IOC_MAINTAIN_BEGIN, reinterpret_cast<unsigned long>(rb)));
    }
    check_journal(*jr, ar.data + JOURNAL_POSITIONS_AT);
    if (r != 0 || how % 4 == 3)
        return;
    readbuf ans{};
    ans.start_pos = rb->start_pos;
    if (rb->start_pos == zepbmr::CMD_RELEASE) {
        g_memory.set_release(rb->buf);
        ans.buf = how % 4 == 2 ? rb->buf + 8 : rb->buf;
    } else if (rb->start_pos == zepbmr::CMD_INIT) {
        ans.buflen = how % 4 == 2 ? zepbmr::INIT_FAILED : 0;
    }
    guarded g(who, "maintain end");
    traced(who.name, "maintain end", static_cast<unsigned long>(ans.start_pos),
           kern::sys_ioctl(fd, zepbmr::ZEPBMR_IOC_MAINTAIN_END, reinterpret_cast<unsigned long>(&ans)));
}

// ---- Volumes --------------------------------------------------------------------------------

void volume_io(actor &who, kern::dev_t dev, bool write, const block_io &io)
{
    std::vector<std::uint8_t> buf(io.len, io.fill);
    const char *what = write ? "volume write at sector" : "volume read at sector";
    guarded g(who, what);
    traced(who.name, what, io.sector,
           testsupport::io_dev(dev, write ? kern::REQ_OP_WRITE : kern::REQ_OP_READ, io.sector, buf.data(), io.len));
}

// ---- The program -----------------------------------------------------------------------------

enum op_code : std::uint8_t {
    OP_OPEN,
    OP_CLOSE,
    OP_IOCTL,
    OP_IOCTL2,   // ioctls, serving and maintenance come up more often
    OP_READ,
    OP_WRITE,
    OP_SERVE,
    OP_MAINTAIN,
    OP_VOLUME_READ,
    OP_VOLUME_WRITE,
    OP_FAULT,
    OP_DISK,
    OP_CLOCK,
    OP_REBOOT,
    OP_ON_AGENT,   // the next op runs on the agent thread
    OP_ON_USER,    // the next op runs on the user thread
    OP_SERVE2,
    OP_MAINTAIN2,
    OP_UNLOAD_ORDER,
    N_OPS
};

const char *const OPEN_PATHS[] = {
    BMR_NODE, BMR_NODE, BMR_NODE, BMR_NODE, BMR_NODE, testsupport::CONTROL_DEVICE, testsupport::CONTROL_DEVICE,
};

class program {
public:
    program(host &h, input &in) : h_(h), in_(in) {}

    void run()
    {
        run_ops(in_, MAX_OPS, N_OPS, target_,
                [](std::uint8_t code) {
                    return code == OP_ON_AGENT ? &g_agent : code == OP_ON_USER ? &g_user : nullptr;
                },
                [this](std::uint8_t code) { step(static_cast<op_code>(code)); });
    }

private:
    int slot() { return in_.u8() % MAX_HANDLES; }
    int &handle() { return h_.fds[slot()]; }

    void perform(job j) { target_.perform(std::move(j)); }

    void step(op_code code)
    {
        switch (code) {
        case OP_OPEN: open_handle(); break;
        case OP_CLOSE: target_.close_handle(handle()); break;
        case OP_IOCTL:
        case OP_IOCTL2: ioctl(); break;
        case OP_READ: read(); break;
        case OP_WRITE: write(); break;
        case OP_SERVE:
        case OP_SERVE2: serve_one(); break;
        case OP_MAINTAIN:
        case OP_MAINTAIN2: maintain_once(); break;
        case OP_VOLUME_READ:
        case OP_VOLUME_WRITE: volume(code == OP_VOLUME_WRITE); break;
        case OP_FAULT: inject_fault(in_); break;
        case OP_DISK: change_disk(*h_.disk, in_); break;
        case OP_CLOCK: advance_clock(); break;
        case OP_REBOOT: reboot(); break;
        case OP_UNLOAD_ORDER: h_.zepctl_unloads_first = !h_.zepctl_unloads_first; break;
        case OP_ON_AGENT:
        case OP_ON_USER:
        case N_OPS: break;
        }
    }

    void open_handle()
    {
        const int k = slot();
        int &fd = h_.fds[k];
        const std::uint8_t how = in_.u8();
        const char *path = OPEN_PATHS[how % std::size(OPEN_PATHS)];
        h_.on_restore_driver[k] = path == BMR_NODE;
        reopen(g_main_actor, fd, path, open_flags(how));
    }

    void ioctl()
    {
        const int fd = handle();
        ioctl_args a = make_ioctl(in_, h_);
        perform([fd, a](actor &who) { run_ioctl(who, fd, a); });
    }

    void read()
    {
        const int k = slot();
        const int fd = h_.fds[k];
        const bool restore_driver = h_.on_restore_driver[k];
        const std::size_t count = read_count(in_, zepbmr::REQUEST_SIZE);
        const user_ptr p = read_ptr(in_);
        perform([fd, restore_driver, count, p](actor &who) {
            readbuf rq;
            read_request(who, fd, restore_driver, count, p, &rq);
        });
    }

    void write()
    {
        const int fd = handle();
        const std::size_t count = read_count(in_, zepbmr::ANSWER_SIZE);
        const user_ptr p = read_ptr(in_);
        answer ans;
        ans.token = read_token(in_);
        ans.buflen = read_answer_buflen(in_);
        ans.fill = in_.u8();
        perform([fd, count, p, ans](actor &who) { write_answer(who, fd, count, p, ans); });
    }

    void serve_one()
    {
        const int k = slot();
        const int fd = h_.fds[k];
        const bool restore_driver = h_.on_restore_driver[k];
        const std::uint8_t how = in_.u8();
        const std::uint8_t fill = in_.u8();
        perform([fd, restore_driver, how, fill](actor &who) { serve(who, fd, restore_driver, how, fill); });
    }

    void maintain_once()
    {
        const int fd = handle();
        const std::int32_t credit = read_credit(in_);
        const std::uint8_t how = in_.u8();
        perform([fd, credit, how](actor &who) { maintain(who, fd, credit, how); });
    }

    void volume(bool write)
    {
        const int partno = in_.u8() % 4;
        const kern::dev_t dev = h_.disk->devt(partno);
        const block_io io = read_block_io(in_, part_len(partno));
        perform([dev, write, io](actor &who) { volume_io(who, dev, write, io); });
    }


    void advance_clock()
    {
        static constexpr unsigned long TICKS[] = {1, kern::HZ, 10 * kern::HZ + 1, 11 * kern::HZ, 600 * kern::HZ + 1,
                                                  PAST_EVERY_TIMEOUT};
        kern::clock_advance(TICKS[in_.u8() % std::size(TICKS)]);
    }

    void reboot()
    {
        perform([](actor &who) {
            guarded g(who, "reboot notifiers");
            kern::kernel_restart_notify(kern::SYS_DOWN);
            traced(who.name, "reboot notifiers", kern::SYS_DOWN, 0);
        });
    }

    host &h_;
    input &in_;
    op_target target_{g_main_actor};
};

// ---- Setting up and checking one input -------------------------------------------------------

int load_restore_driver()
{
    const int ret = kern::request_module("zepbmr");
    return ret ? ret : kern::mknod(BMR_NODE, kern::MKDEV(zepbmr::zepctl_major.load(), 0));
}

int unload_restore_driver()
{
    const int ret = kern::delete_module("zepbmr");
    kern::unlink_node(BMR_NODE);
    return ret;
}

void start_host(host &h)
{
    h.disk = kern::sim_disk::create_memory("fz", DISK_SECTORS,
                                           {{P1_START, P1_LEN}, {P2_START, P2_LEN}, {P3_START, P3_LEN}});
    if (!h.disk)
        finding("cannot create the disk");
    h.orig_fn = queue_fn(h.disk->queue());
    if (load_restore_driver() != 0)
        finding("cannot load the restore driver and make /dev/tarnelctl");
    if (testsupport::load_driver() != 0)
        finding("cannot load the snapshot driver and make /dev/zepctl");
}

// An attach blocks the thread's signals but SIGUSR1: the next program starts with none blocked.
void unblock_signals(actor & /*who*/)
{
    kern::sigset_t none;
    kern::sigemptyset(&none);
    kern::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void unload(int (*fn)(), const char *which)
{
    int ret;
    {
        guarded g(g_main_actor, "module unload");
        ret = fn();
    }
    if (ret != 0)
        finding("a module cannot be unloaded once every handle is closed: ", which);
}

// The driver whose hook is on top of the volume's queue goes first: a driver unloaded while
// the other's hook sits above it would leave its function in the other's chain (a known fault,
// not the subject of this fuzzer). Otherwise the program chose the order.
bool zepctl_first(const host &h)
{
    kern::make_request_fn *top = queue_fn(h.disk->queue());
    if (top == &zepctl::zepctl_request)
        return true;
    if (top == &zepbmr::zepctl_request)
        return false;
    return h.zepctl_unloads_first;
}

// Closes what the program left open and unloads both modules: nothing may be refused.
void stop_host(host &h)
{
    g_agent.drain();
    g_user.drain();
    clear_faults(*h.disk);
    close_all(g_main_actor, h.fds);
    const bool zepctl_goes_first = zepctl_first(h);
    if (zepctl_goes_first)
        unload(testsupport::unload_driver, "zepctl");
    unload(unload_restore_driver, "zepbmr");
    if (!zepctl_goes_first)
        unload(testsupport::unload_driver, "zepctl");
    if (queue_fn(h.disk->queue()) != h.orig_fn)
        finding("the volume's queue kept a foreign submission function after both unloads");
    h.disk.reset();
    g_agent.dispatch(unblock_signals);
    g_user.dispatch(unblock_signals);
    unblock_signals(g_main_actor);
    g_agent.drain();
    g_user.drain();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    identify("==zepbmr-fuzz==", "ZEPBMR_FUZZ_TRACE");
    start_fuzzing_actor(g_main_actor);
    start_helper(g_agent, g_agent_actor, "agent", 5ms);
    start_helper(g_user, g_user_actor, "user", 5ms);
    g_watchdog.start({SIGUSR1, PAST_EVERY_TIMEOUT, nullptr});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    kern::log_clear();
    g_main_actor.arena.clear();
    g_agent_actor.arena.clear();
    g_user_actor.arena.clear();
    g_memory.reset();
    const testsupport::host_state before = testsupport::host_state::now();

    host h;
    start_host(h);
    input in(data, size);
    program(h, in).run();
    stop_host(h);
    if (g_identity.trace)
        std::fprintf(stderr, "kernel log:\n%s\n", kern::log_text().c_str());
    check_nothing_left(before);
    return 0;
}
