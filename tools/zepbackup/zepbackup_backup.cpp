// zepbackup backup: backups of a volume of an image file into a store, one or several (--count)
// one after the other, through the snapshot driver.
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
    ProtectedVolume vol(img.dev, BackupStore(c.store), cfg);
    if (vol.open() != 0) {
        std::fprintf(stderr, "zepbackup: %s\n", vol.error().c_str());
        return 2;
    }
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
        const BackupReport r = vol.backup(opt);
        bar.finish();
        if (!r.ok) {
            std::fprintf(stderr, "zepbackup: backup failed: %s%s\n", r.error.c_str(),
                         r.chain_restarted ? " (the next backup will be full)" : "");
            ++failures;
            continue;
        }
        std::printf("%s backup %s of %s: %" PRIu64 " blocks (%s stored) in %.2f s, %.1f MiB/s%s%s\n", kind_name(r.kind),
                    r.uuid.hex().c_str(), img.name.c_str(), r.blocks_stored, human(static_cast<double>(r.bytes_stored)).c_str(),
                    r.seconds,
                    rate(static_cast<double>(r.kind == BackupKind::full ? r.volume_bytes : r.changed_blocks * BLOCK_SIZE),
                         r.copy_seconds),
                    r.full_reason.empty() ? "" : "; full because: ", r.full_reason.c_str());
    }
    if (writers) {
        writers->stop();
        std::printf("test writers wrote %s in %" PRIu64 " writes\n", human(static_cast<double>(writers->bytes_written())).c_str(),
                    writers->writes());
    }
    vol.close(true);
    if (stop_requested())
        return stopped_status("the backup under way was not committed");
    return failures ? 1 : 0;
}

