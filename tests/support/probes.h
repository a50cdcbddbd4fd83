// Looks at the snapshot driver's state the way its own status printers read it: sessions found
// under the session list's lock, bitmaps and the request slot under the session's own locks, and
// the block units on a session's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kern/blkdev.h"
#include "zepctl/zepctl_shell.h"

namespace testsupport {

// The session of the volume, or null.
zepctl::session *find_session(kern::dev_t dev);
// Sessions on the driver's list.
std::size_t session_count();
// Units the driver holds for the volume's session (queued for the agent, or being read to be
// queued); -1 when the volume has no session.
int session_units(kern::dev_t dev);

// The bit of a 64 KiB block in the session's increment bitmap (false while it has none), and the
// bits set in it.
bool increment_bit(zepctl::session *s, std::uint64_t block);
std::size_t increment_bits(zepctl::session *s);

// The state of the session's data-request slot, and whether it holds a pending request for the
// 64 KiB block.
std::uint32_t request_status(zepctl::session *s);
bool request_pending_for(zepctl::session *s, std::uint64_t block);

// The submission function the session saved when it hooked its volume's queue.
kern::make_request_fn *saved_fn_of(zepctl::session *s);

// The bytes a unit holds for its block, in order.
std::vector<std::uint8_t> unit_bytes(const zepctl::zep_block_unit *bu);

struct queued_unit {
    std::uint64_t start;
    std::uint32_t pages;
    std::vector<std::uint8_t> bytes;
};
// The session's queue, head first.
std::vector<queued_unit> queued_units(zepctl::session *s);

// A stand-in for another driver's hook, put on q over its current function: every bio passes on
// to that function, and the reads handed down by a session's submit thread (the threads named
// "zepsbiod") are counted. Placed over zepctl_request it sits above the snapshot driver's hook;
// placed before a session hooks q, below it. With another hook in the chain, the driver's own
// reads of the volume go through the submit thread. One such hook at a time.
void place_other_hook(kern::request_queue *q);
kern::make_request_fn *other_hook_fn();
// The function the hook passes bios to: put back on q, it takes the hook off when it is on top.
kern::make_request_fn *other_hook_next();
long other_hook_submit_thread_reads();

}  // namespace testsupport
