// Names the files of the snapshot engine share among themselves: nothing outside
// zepctl_core*.cpp includes this header.
#pragma once

#include <cstdint>

#include "zepctl_core.h"

namespace zepctl {

inline sess_core *core_of(session *s) { return s->core; }

inline std::uint64_t volume_bytes(const session *s) { return s->sect_len * SECTOR_SIZE; }

// Wakes the agent's reader of the data channel when it sleeps.
void wake_agent_reader(session *s);

// The snapshot stopped being served outside a release: readers of the snapshot waiting for the
// agent (for the request slot or for its data) check again and give up instead of sleeping out
// their time-out.
void wake_snapshot_waiters(session *s);
// The live snapshot stops being readable: back to INIT, and its waiting readers give up.
void invalidate_snapshot(session *s);

// Drops the request buffer's cached copy of the block at pos once a newer unit of that block was
// queued or taken; a busy slot drops it when it returns to idle (sess_requestlock held).
void invalidate_cached_block(sess_core *c, std::uint64_t pos);

}  // namespace zepctl
