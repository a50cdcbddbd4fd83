// zepbackup backup: backups of a volume of an image file into a store, one or several (--count)
// one after the other, through the snapshot driver. The image's tracker (agent/tracking_state.h)
// goes on from the tracking state of the run before when the image is untouched since, makes
// each backup tracked, verified or full as far as it can vouch for the driver's changes, and
// saves the state again at the end.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/host.h"
#include "agent/tracking_state.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "zepbackup.h"

using namespace zepagent;

int cmd_backup(const BackupCommand &c)
{
    const ImageOptions &io = c.image;
    AttachedImage img;
    std::string err;
    if (!attach_image(io, true, &img, &err)) {
        std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
        return 2;
    }
    DriverHost host;
    if (!load_driver(host))
        return 2;
    AgentConfig cfg;
    cfg.queue_depth = c.queue_depth;
    cfg.name = img.name;
    cfg.sync = !c.no_sync;
    cfg.read_chunk = 1 << 20;
    ProtectedVolume vol(img.dev, BackupStore(c.store), cfg);
    VolumePlace place;
    if (!place_volume(io, &place, &err) || vol.open() != 0) {
        std::fprintf(stderr, "zepbackup: %s\n", err.empty() ? vol.error().c_str() : err.c_str());
        return 2;
    }
    // Tracking goes on before the first snapshot, and before the test writers write anything.
    ImageTracker tracker(vol, {img.disk->backing_fd(), io.image, place.offset, place.bytes, c.test_writers > 0});
    std::printf("%s\n", tracker.start().c_str());
    std::unique_ptr<Workload> writers;
    if (c.test_writers > 0) {
        WorkloadConfig wc;
        wc.dev = img.dev;
        wc.volume_bytes = img.bytes;
        wc.threads = c.test_writers;
        wc.pause_us = 500;
        wc.seed = static_cast<std::uint64_t>(std::time(nullptr));
        writers = std::make_unique<Workload>(wc);
        writers->start();
    }
    int failures = 0;
    for (int i = 0; i < c.count && !stop_requested(); ++i) {
        if (i > 0 && c.interval > 0 && !pause_unless_stopped(c.interval))
            break;
        ProgressBar bar("backup", want_progress(c.progress));
        BackupOptions opt;
        opt.force_full = c.full && i == 0;
        opt.progress = bar.callback();
        const BackupReport r = tracker.backup(opt);
        bar.finish();
        if (!r.ok) {
            std::fprintf(stderr, "zepbackup: backup failed: %s%s\n", r.error.c_str(),
                         r.chain_restarted ? " (the next backup compares every block)" : "");
            ++failures;
            continue;
        }
        const bool full = r.kind == BackupKind::full;
        std::printf("%s backup %s of %s: %" PRIu64 " blocks (%s stored) in %.2f s, %.1f MiB/s; %s%s\n", kind_name(r.kind),
                    r.uuid.hex().c_str(), img.name.c_str(), r.blocks_stored, human(static_cast<double>(r.bytes_stored)).c_str(),
                    r.seconds, rate(static_cast<double>(r.bytes_read), r.copy_seconds),
                    full ? "full because: " : r.verified ? "verified, every block compared, because: " : "tracked",
                    full ? r.full_reason.c_str() : r.verified ? r.untracked_reason.c_str() : "");
    }
    if (writers) {
        writers->stop();
        std::printf("test writers wrote %s in %" PRIu64 " writes\n", human(static_cast<double>(writers->bytes_written())).c_str(),
                    writers->writes());
    }
    std::printf("%s\n", tracker.finish().c_str());
    if (stop_requested())
        return stopped_status("the backup under way was not committed");
    return failures ? 1 : 0;
}

