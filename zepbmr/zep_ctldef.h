// Records shared by the live-restore driver and its agent: the ioctl records, the ioctl numbers
// of the control device "tarnelctl", and the messages of the agent's command channel.
//
// volinfo, readbuf and resultinfo have the same layout as the snapshot driver's records of the
// same names; the two drivers share no header, so the layouts are pinned here by the same checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zepbmr {

// A sector is 512 bytes; a block (one bitmap bit) is 128 sectors.
constexpr std::uint32_t SECTOR_SIZE = 512;
constexpr std::uint32_t SECTORS_PER_BLOCK = 128;
constexpr std::uint32_t size4bit = SECTOR_SIZE * SECTORS_PER_BLOCK;          // 65536
constexpr std::uint32_t SECTORS_PER_BITMAP_BYTE = 8 * SECTORS_PER_BLOCK;     // 1024
constexpr std::uint32_t BU_PAGE_SIZE = 4096;
constexpr std::uint32_t PAGES_PER_BLOCK = size4bit / BU_PAGE_SIZE;           // 16
constexpr std::uint32_t MAX_SESSIONS = 255;

// volinfo.mode towards the agent.
constexpr std::int32_t VOLMODE_NO_INCREMENT = -1;
constexpr std::int32_t VOLMODE_INCREMENT = -2;

// resultinfo.result.
constexpr std::int32_t RESULT_BACKUP_DONE = 0;
constexpr std::int32_t RESULT_BACKUP_FAILED = 1;
constexpr std::int32_t RESULT_RESET = -1;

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

// The volume to attach; status is not read.
struct devno {
    std::uint32_t status;
    std::uint32_t major;
    std::uint32_t minor;
};

// One extent of the bitmap save area; an array of them ends with len BITMAPRANGE_END.
struct bitmaprange {
    std::uint64_t start_pos;   // byte position on the save device, a multiple of 512
    std::uint32_t len;         // bytes, a multiple of 512
    std::uint8_t pad0[4];
};
constexpr std::uint32_t BITMAPRANGE_END = 0xFFFFFFFF;
constexpr std::uint32_t MAX_BITMAPRANGES = 4096;   // entries of a list, its end marker included

// The hand-over at the end of a restore: one record per hooked volume, passed on unread to the
// snapshot driver.
struct devqueueinfo {
    std::uint64_t queue;      // the hooked queue
    std::uint64_t saved_fn;   // the submission function the hook replaced, or 0
    std::uint64_t fn;         // the queue's submission function when the restore ended
};

struct devqueues {
    std::uint64_t queues;     // user address of the devqueueinfo array
    std::uint32_t size;       // records in the array
    std::uint32_t count;      // records filled at its start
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
static_assert(sizeof(devno) == 12);
static_assert(offsetof(devno, status) == 0 && offsetof(devno, major) == 4 && offsetof(devno, minor) == 8);
static_assert(sizeof(bitmaprange) == 16);
static_assert(offsetof(bitmaprange, start_pos) == 0 && offsetof(bitmaprange, len) == 8);
static_assert(sizeof(devqueueinfo) == 24 && offsetof(devqueueinfo, fn) == 16);
static_assert(sizeof(devqueues) == 16 && offsetof(devqueues, size) == 8 && offsetof(devqueues, count) == 12);

// The command channel. A read of the control device takes exactly one readbuf: a request for
// the block at start_pos (bytes from the volume's start), buflen size4bit, buf the token to send
// back. A write carries exactly one readbuf whose buf is the token, followed by the block.
constexpr std::uint32_t REQUEST_SIZE = sizeof(readbuf);                  // 24
constexpr std::uint32_t ANSWER_SIZE = sizeof(readbuf) + size4bit;        // 65560

// Commands handed to the maintenance thread (readbuf.start_pos of MAINTAIN_BEGIN) and answered by
// it (MAINTAIN_END).
constexpr std::uint64_t CMD_INIT = 0xFFFFFFFFFFFFFFFEULL;
constexpr std::uint64_t CMD_RELEASE = 0xFFFFFFFFFFFFFFFFULL;
constexpr std::uint32_t INIT_FAILED = 0xFFFFFFFF;   // readbuf.buflen of a refused CMD_INIT
// readbuf.buflen of an answer whose block the agent cannot give (its backup copy is damaged or
// lost): the block stays to be restored, and whoever waits for it fails, the restore going on.
constexpr std::uint32_t FETCH_REFUSED = 0xFFFFFFFF;

// Control-device commands (type 0xCA).
constexpr unsigned ZEPBMR_IOC_INIT_DEV = 0x400CCA01;
constexpr unsigned ZEPBMR_IOC_EXIT_DEV = 0x0000CA02;
constexpr unsigned ZEPBMR_IOC_TAKE_SNAPSHOT = 0xC038CA03;
constexpr unsigned ZEPBMR_IOC_RELEASE_SNAPSHOT = 0x4014CA04;
constexpr unsigned ZEPBMR_IOC_TAKE_VOLRESTORE = 0xC018CA05;
constexpr unsigned ZEPBMR_IOC_RELEASE_VOLRESTORE = 0x0000CA06;
constexpr unsigned ZEPBMR_IOC_IS_SNAPSHOT_EXIST = 0xC038CA07;
constexpr unsigned ZEPBMR_IOC_GET_VERIFYINFO = 0x8038CA08;
constexpr unsigned ZEPBMR_IOC_SET_EXCEPTIONBITMAP = 0x4018CA09;
constexpr unsigned ZEPBMR_IOC_GET_INCREMENTBITMAP = 0xC018CA0A;
constexpr unsigned ZEPBMR_IOC_SET_BITMAPRANGE = 0x4018CA0B;
constexpr unsigned ZEPBMR_IOC_SAVE_BITMAP = 0x4004CA0C;
constexpr unsigned ZEPBMR_IOC_MAINTAIN_BEGIN = 0xC018CA0D;
constexpr unsigned ZEPBMR_IOC_MAINTAIN_END = 0x4018CA0E;
constexpr unsigned ZEPBMR_IOC_SET_AUTORECOVERY = 0x4004CA0F;
constexpr unsigned ZEPBMR_IOC_END_VOLRESTORE = 0x0000CA11;
constexpr unsigned ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO = 0x8008CA12;

}  // namespace zepbmr
