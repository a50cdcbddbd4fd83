// zepsoak: agents of the restore driver beside the live-restore agent: the threads an agent
// runs in the driver (stopped with the signal the driver leaves open to them), the agent of the
// driver's own snapshots, and the new agent that ends the restore a dead one left in force.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/device.h"
#include "kern/sched.h"
#include "kern/types.h"
#include "zepbmr/zep_ctldef.h"

namespace zepsoak {

class Failures;

// Threads of an agent inside the restore driver's waits. Each loop runs until stop() is asked;
// every wait of the driver it calls ends on SIGUSR1 or within a second.
class AgentThreads {
public:
    AgentThreads() = default;
    ~AgentThreads() { stop(); }
    AgentThreads(const AgentThreads &) = delete;
    AgentThreads &operator=(const AgentThreads &) = delete;

    void start(int count, const std::function<void(const std::atomic<bool> &stop)> &loop);
    void stop();

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> running_{0};
    std::mutex tasks_mu_;
    std::vector<kern::task_struct *> tasks_;
};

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
    AgentThreads threads_;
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
