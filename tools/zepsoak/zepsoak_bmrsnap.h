// zepsoak: agents of the restore driver beside the live-restore agent: the agent of the driver's
// own snapshots, and the new agent that ends the restore a dead one left in force.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/device.h"
#include "agent/restore_control.h"
#include "kern/types.h"
#include "zepbmr/zep_ctldef.h"

namespace zepsoak {

class Failures;

// The agent of the restore driver's own snapshots of one volume: its maintenance thread answers
// the handshake and drops the release notices (tracking goes on), its readers let the driver
// read the volume for the snapshot device. The thread that attaches owns the session and must
// give its commands.
class BmrSnapshots {
public:
    BmrSnapshots(kern::dev_t dev, const std::string &name, Failures &failures);
    ~BmrSnapshots();
    BmrSnapshots(const BmrSnapshots &) = delete;
    BmrSnapshots &operator=(const BmrSnapshots &) = delete;

    long attach();
    // Detaches the session (the snapshot device and the tracking go with it): the driver's result.
    long detach();
    long take(std::int32_t mode, zepbmr::volinfo *out);
    long release(std::int32_t result, const std::uint8_t *uuid);
    // In a snapshot: the blocks written between the previous snapshot and this one.
    long increment_bitmap(std::vector<std::uint8_t> &bitmap);

private:
    void maintenance(const std::atomic<bool> &stop);
    void reader(const std::atomic<bool> &stop);

    const kern::dev_t dev_;
    const std::string name_;
    Failures &failures_;
    zepagent::Fd fd_;
    zepagent::DriverThreads threads_;
    bool attached_ = false;
};

// Ends the restore that a dead agent left in force on the volume, as its successor must before
// it can take the restore again: attaches the volume (the calling thread owns the session from
// then on), answers the release it asks for, and detaches. 0 or the failing step's result.
long end_orphaned_restore(kern::dev_t dev, std::string *error);

// Resets the volume's session as an agent does after a failure (the release of a snapshot with
// the reset result, in a restore too): attaches from the calling thread, resets, runs
// while_reset (false fails the reset) and detaches. 0 or the failing step's result.
long reset_session(kern::dev_t dev, const std::function<bool()> &while_reset, std::string *error);

}  // namespace zepsoak
