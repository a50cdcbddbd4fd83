// Records shared by the snapshot driver and its agent, and the block unit that carries the
// contents of one 64 KiB block through the driver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kern {
struct page;
}

namespace zepctl {

// A sector is 512 bytes; a block (one bitmap bit) is 128 sectors.
constexpr std::uint32_t SECTOR_SIZE = 512;
constexpr std::uint32_t SECTORS_PER_BLOCK = 128;
constexpr std::uint32_t size4bit = SECTOR_SIZE * SECTORS_PER_BLOCK;   // 65536
constexpr std::uint32_t SECTORS_PER_BITMAP_BYTE = 8 * SECTORS_PER_BLOCK;  // 1024
constexpr std::uint32_t BU_PAGE_SIZE = 4096;
constexpr std::uint32_t SECTORS_PER_PAGE = BU_PAGE_SIZE / SECTOR_SIZE;  // 8
constexpr std::uint32_t MAX_SESSIONS = 255;

// volinfo.mode towards the agent.
constexpr std::int32_t VOLMODE_NO_INCREMENT = -1;
constexpr std::int32_t VOLMODE_INCREMENT = -2;

// resultinfo.result.
constexpr std::int32_t RESULT_BACKUP_DONE = 0;
constexpr std::int32_t RESULT_BACKUP_FAILED = 1;
constexpr std::int32_t RESULT_RESET = -1;

constexpr std::uint64_t READBUF_CONTROL = ~0ULL;

// Notices on the data channel: a read of the channel whose readbuf.start_pos (as signed) is one
// of these carries no block.
constexpr std::int64_t MSG_SNAPSHOT_TAKEN = -1;
constexpr std::int64_t MSG_FLUSH = -2;
constexpr std::int64_t MSG_SNAPSHOT_RELEASED = -3;
constexpr std::int64_t MSG_SESSION_RESET = -4;
constexpr std::uint64_t REQUEST_POS_NONE = ~0ULL;

struct volinfo {
    std::int32_t mode;
    std::uint8_t uuid[16];
    std::uint8_t pad0[4];
    std::int64_t volume_len;
    std::uint64_t start_pos;
    std::uint32_t zepssbd_major;
    std::uint32_t zepssbd_minor;
    std::uint32_t size4bit;
    std::uint32_t bitmap_len;
};

struct readbuf {
    std::uint64_t start_pos;
    std::uint32_t buflen;
    std::uint8_t pad0[4];
    std::uint64_t buf;
};

struct resultinfo {
    std::int32_t result;
    std::uint8_t uuid[16];
};

struct devno {
    std::uint32_t major;
    std::uint32_t minor;
};

struct ctlparas {
    std::int32_t queue_depth;
    std::int32_t pre_queue_depth;
    std::int32_t throughput;
    std::uint8_t pad0[4];
    std::uint64_t autorecovery_endio;
};

// The sizes and offsets are part of the ioctl numbers and must never change.
static_assert(sizeof(volinfo) == 56);
static_assert(offsetof(volinfo, mode) == 0 && offsetof(volinfo, uuid) == 4);
static_assert(offsetof(volinfo, volume_len) == 24 && offsetof(volinfo, start_pos) == 32);
static_assert(offsetof(volinfo, zepssbd_major) == 40 && offsetof(volinfo, zepssbd_minor) == 44);
static_assert(offsetof(volinfo, size4bit) == 48 && offsetof(volinfo, bitmap_len) == 52);
static_assert(sizeof(readbuf) == 24);
static_assert(offsetof(readbuf, start_pos) == 0 && offsetof(readbuf, buflen) == 8);
static_assert(offsetof(readbuf, buf) == 16);
static_assert(sizeof(resultinfo) == 20);
static_assert(offsetof(resultinfo, result) == 0 && offsetof(resultinfo, uuid) == 4);
static_assert(sizeof(devno) == 8 && offsetof(devno, minor) == 4);
static_assert(sizeof(ctlparas) == 24);
static_assert(offsetof(ctlparas, queue_depth) == 0 && offsetof(ctlparas, pre_queue_depth) == 4);
static_assert(offsetof(ctlparas, throughput) == 8 && offsetof(ctlparas, autorecovery_endio) == 16);

// One page of a block unit: data_len bytes of the block at data_offset inside the page.
struct data_unit {
    kern::page *page_unit;
    std::uint32_t data_len;
    std::uint32_t data_offset;
};

// A unit on no queue has next == BU_UNLINKED.
struct zep_block_unit;
inline zep_block_unit *const BU_UNLINKED = reinterpret_cast<zep_block_unit *>(~std::uintptr_t{0});

struct zep_block_unit {
    std::uint64_t start;   // first sector of the block, relative to the volume
    std::uint64_t number;
    zep_block_unit *next;
    std::uint32_t data_unit_cnt;
    data_unit *data;
    // While on the session queue: the unit before it (null at the head), and the next unit in
    // its bucket of the queue's index by block.
    zep_block_unit *prev;
    zep_block_unit *hnext;
};

}  // namespace zepctl

namespace zepctl {

// Hand-over records from the live-restore driver.
struct devqueueinfo {
    std::uint64_t queue;      // a queue the restore driver had hooked (compared only)
    std::uint64_t saved_fn;   // the submission function it saved when hooking, or 0
    std::uint64_t fn;         // the queue's submission function when it finished
};

struct devqueues {
    std::uint64_t queues;     // user address of the devqueueinfo array
    std::uint32_t size;       // records in the array
    std::uint32_t count;      // valid records at its start
};

static_assert(sizeof(devqueueinfo) == 24 && offsetof(devqueueinfo, fn) == 16);
static_assert(sizeof(devqueues) == 16 && offsetof(devqueues, size) == 8 && offsetof(devqueues, count) == 12);

// Control-device commands (type 0xCA).
constexpr unsigned ZEPCTL_IOC_INSTALL_DEV = 0x4008CA00;
constexpr unsigned ZEPCTL_IOC_UNINSTALL_DEV = 0x0000CA01;
constexpr unsigned ZEPCTL_IOC_INIT_DEV = 0x4008CA02;
constexpr unsigned ZEPCTL_IOC_GET_VERIFYINFO = 0x8038CA03;
constexpr unsigned ZEPCTL_IOC_IS_SNAPSHOT_EXIST = 0xC038CA04;
constexpr unsigned ZEPCTL_IOC_TAKE_SNAPSHOT = 0xC038CA05;
constexpr unsigned ZEPCTL_IOC_SET_EXCEPTIONBITMAP = 0x4018CA06;
constexpr unsigned ZEPCTL_IOC_GET_INCREMENTBITMAP = 0x4018CA07;
constexpr unsigned ZEPCTL_IOC_GET_DATA = 0xC018CA08;
constexpr unsigned ZEPCTL_IOC_RELEASE_SNAPSHOT = 0x4014CA09;
constexpr unsigned ZEPCTL_IOC_EXIT_DEV = 0x0000CA0A;
constexpr unsigned ZEPCTL_IOC_GET_SNAPSHOTBITMAP = 0xC018CA0B;
constexpr unsigned ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK = 0xC038CA0C;
constexpr unsigned ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET = 0xC014CA0D;
constexpr unsigned ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE = 0xC038CA0E;
constexpr unsigned ZEPCTL_IOC_SET_CTLPARAS = 0x4018CA0F;
constexpr unsigned ZEPCTL_IOC_TARNEL_FINISH_NOTIFY = 0xC010CA10;

}  // namespace zepctl
