// Change tracking of a volume of an image file across runs of the tool, and what keeps it honest.
//
// The snapshot driver sees only the writes that pass through it, and only while this process
// runs. So that the next run can still make an incremental backup from what the driver saw, a run
// that ends cleanly saves the volume's tracking state beside the store:
//
//   <store>/.tracking/<key>.json     the backup the changes are relative to, the image's identity
//                                   (device, inode, size, modification and change times), the
//                                   volume's place on the image, the bitmap's length and checksum
//   <store>/.tracking/<key>.bitmap   the blocks written since that backup, one bit each
//
// <key> is a digest of the image's absolute path and the volume's place on it. The next run takes
// the state out first (the files are deleted before anything else is done, so a run that dies
// leaves nothing that could vouch for later changes) and goes on from it only when the image is
// provably untouched since: the same identity, and a write lease on the image held by this
// process from before that check to the end of the run, which the kernel breaks as soon as anyone
// else opens the file. Otherwise the backup is a verified incremental: it compares every block's
// checksum with the previous backup's, which is right whatever happened to the image meanwhile.
// A backup during which another program opened the image (with the lease) or changed it (without
// one) fails and is not kept.
//
// Where no lease can be had (another program has the image open, a file system without leases,
// a block device, a file of another owner), every incremental of the run is a verified one, a
// backup is checked by the image's size and times alone (which this process's own writers move
// too, so with them every backup fails), and no state is saved. A block device's times do not
// move with its writes, so a write by others during its backup cannot be noticed at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "uuid.h"
#include "volume.h"

namespace zepagent {

// What tells a file from its later self.
struct ImageIdentity {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    friend bool operator==(const ImageIdentity &, const ImageIdentity &) = default;
    // What differs from `earlier`, in words ("" when nothing).
    std::string change_from(const ImageIdentity &earlier) const;
};

// The identity of the open file fd: false with *error when it cannot be read.
bool identity_of(int fd, ImageIdentity *out, std::string *error);
// The same, once the clock that stamps the file's times has passed them, so that any later change
// of the file gets other times (up to about 3 s when the file has times of whole seconds only).
// false with *error when the file keeps changing, or its times lie ahead of the clock.
bool settled_identity(int fd, ImageIdentity *out, std::string *error);

struct TrackingState {
    Uuid chain;                          // the backup the changes are relative to
    ImageIdentity image;                 // at the end of the run that saved it
    std::string image_path;              // for whoever reads the file
    std::uint64_t volume_start = 0;      // bytes from the start of the image
    std::uint64_t volume_length = 0;
    std::vector<std::uint8_t> changed;   // blocks written since `chain`
};

// Where the store keeps the states (hidden, so that it is not taken for a backup).
std::filesystem::path tracking_dir(const std::filesystem::path &store_dir);
// The name of a volume's state files.
std::string tracking_key(const std::filesystem::path &image, std::uint64_t volume_start, std::uint64_t volume_length);
// Writes the state (each file under a temporary name, flushed and renamed): false with *error.
bool save_tracking_state(const std::filesystem::path &store_dir, const std::string &key, const TrackingState &state,
                         std::string *error);
// Takes the saved state out of the store: it is read and its files are deleted. None with *error
// empty when there is none, or saying why it cannot be used (unreadable, or not deleted).
std::optional<TrackingState> take_tracking_state(const std::filesystem::path &store_dir, const std::string &key,
                                                 std::string *error);

// A write lease on an open file, which the kernel breaks when anyone else opens the file; it is
// then given up at once (so that the opener does not wait) and held() stays false until taken
// again.
class ImageLease {
public:
    explicit ImageLease(int fd) : fd_(fd) {}
    ~ImageLease();
    ImageLease(const ImageLease &) = delete;
    ImageLease &operator=(const ImageLease &) = delete;

    // Takes the lease (again): "" or why it cannot be had.
    std::string take();
    bool held() const;
    // How many times it was taken: a lease held now and with the epoch of an earlier look has
    // been held all the time between.
    std::uint64_t epoch() const { return epoch_; }

private:
    int fd_;
    std::uint64_t epoch_ = 0;
};

// Where a tracked volume lies.
struct TrackedImage {
    int fd = -1;                         // the disk's only open file of the image
    std::filesystem::path path;
    std::uint64_t volume_start = 0;      // bytes from the start of the image
    std::uint64_t volume_length = 0;
    bool own_writes = false;             // something of this process writes the volume meanwhile
};

// One run's backups of a volume of an image file: start(), any number of backup(), finish() at a
// clean end. The volume must be open.
class ImageTracker {
public:
    ImageTracker(ProtectedVolume &volume, TrackedImage image);

    // Before the first snapshot: takes the saved state out of the store, takes the lease, and
    // when the image is untouched since the state was saved, starts the driver's tracking from
    // the state's backup. A line saying how the next backup will be made.
    std::string start();
    // One backup (tracked, verified or full incremental as the chain allows), failed and not kept
    // when another program opened or changed the image meanwhile.
    BackupReport backup(BackupOptions options);
    // At a clean end, once this process no longer writes the volume: records the blocks written
    // since the last backup, closes the volume (its session ends) and saves the tracking state
    // when the lease held throughout. A line saying what was saved or why nothing was.
    std::string finish();

    bool lease_held() const { return lease_.held(); }
    const std::string &key() const { return key_; }

private:
    // How the image was when a backup began.
    struct Mark {
        bool leased = false;
        std::uint64_t epoch = 0;
        bool known = false;
        ImageIdentity identity;
    };
    Mark mark() const;
    // What another program did to the image since the mark ("" when nothing is seen).
    std::string spoiled_since(const Mark &m) const;

    ProtectedVolume &volume_;
    TrackedImage image_;
    std::string key_;
    ImageLease lease_;
    // The driver's changes are all the volume's changes since the last backup of its chain: the
    // lease has held since before that backup's snapshot (or since the saved state was checked).
    bool trusted_ = false;
    std::string untrusted_ = "no saved tracking state";
    std::uint64_t trusted_epoch_ = 0;
    std::vector<std::uint8_t> saved_changed_;   // the saved state's blocks, until a backup holds them
};

}  // namespace zepagent
