// zepbackup verify, status, delete and prune: what a store holds, checked, listed or thinned.
//
// status lists the store's backups by volume (the source its manifests name, with its length and
// place on its disk) and, within a volume, by chain (a full backup and the incrementals on top of
// it), and names what the store holds besides whole backups: backup directories that cannot be
// trusted (which make status fail) and unfinished backups. With --image it shows a live restore
// in progress on the image; --driver adds the snapshot driver's /proc views. delete and prune go
// through the store, which keeps chains whole: a backup others build on goes only with them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/backup_store.h"
#include "agent/control.h"
#include "agent/host.h"
#include "zepbackup.h"

using namespace zepagent;

namespace {

int refuse(const std::string &why)
{
    std::fprintf(stderr, "zepbackup: %s\n", why.c_str());
    return 2;
}

std::string short_uuid(const Uuid &u) { return u.hex().substr(0, 8); }

// The volume a backup is of: its source, length and place on its disk.
using VolumeKey = std::tuple<std::string, std::uint64_t, std::uint64_t>;

VolumeKey volume_of(const Manifest &m) { return {m.source, m.volume_length, m.volume_start}; }

// The full backup a backup's chain starts from, or null when a link is not in the store.
const Manifest *chain_root(const Manifest &m, const std::map<std::string, const Manifest *> &by_uuid)
{
    const Manifest *at = &m;
    for (std::size_t hops = 0; !at->is_full(); ++hops) {
        auto it = by_uuid.find(at->parent.hex());
        if (it == by_uuid.end() || hops > by_uuid.size())
            return nullptr;
        at = it->second;
    }
    return at;
}

void print_backup(const Manifest &m, const std::map<std::string, const Manifest *> &by_uuid)
{
    std::string parent;
    if (!m.is_full()) {
        auto it = by_uuid.find(m.parent.hex());
        char seq[24];
        std::snprintf(seq, sizeof(seq), "%06" PRIu64 " ", it == by_uuid.end() ? 0 : it->second->seq);
        parent = ", parent " + (it == by_uuid.end() ? short_uuid(m.parent) + " (missing)" : seq + short_uuid(m.parent));
    }
    std::printf("    %06" PRIu64 " %s %-11s %s %10s stored%s\n", m.seq, short_uuid(m.uuid).c_str(), kind_name(m.kind),
                m.time_text.c_str(), human(static_cast<double>(m.data_bytes)).c_str(), parent.c_str());
}

// The store's backups by volume and chain.
void print_backups(const std::vector<Manifest> &all)
{
    std::map<std::string, const Manifest *> by_uuid;
    for (const auto &m : all)
        by_uuid[m.uuid.hex()] = &m;
    // volume -> chain (its full backup, null for broken ones: last) -> backups in store order
    auto by_seq = [](const Manifest *a, const Manifest *b) { return b && (!a || a->seq < b->seq); };
    std::map<VolumeKey, std::map<const Manifest *, std::vector<const Manifest *>, decltype(by_seq)>> volumes;
    for (const auto &m : all)
        volumes.try_emplace(volume_of(m), by_seq).first->second[chain_root(m, by_uuid)].push_back(&m);
    for (const auto &[key, chains] : volumes) {
        const auto &[source, length, start] = key;
        std::printf("volume %s: %s at byte %" PRIu64 "\n", source.c_str(), human(static_cast<double>(length)).c_str(),
                    start);
        for (const auto &[root, members] : chains) {
            if (!root)
                std::printf("  broken chains (a backup they need is not in the store): %zu backups\n", members.size());
            else
                std::printf("  chain of full backup %06" PRIu64 " %s: %zu backups\n", root->seq,
                            short_uuid(root->uuid).c_str(), members.size());
            for (const Manifest *m : members)
                print_backup(*m, by_uuid);
        }
    }
}

int show_store(const std::string &dir)
{
    const StoreScan scan = BackupStore(dir).scan();
    if (!scan.ok)
        return refuse(scan.error);
    std::set<VolumeKey> volumes;
    for (const auto &m : scan.backups)
        volumes.insert(volume_of(m));
    std::printf("store %s: %zu backups of %zu volumes\n", dir.c_str(), scan.backups.size(), volumes.size());
    print_backups(scan.backups);
    for (const auto &p : scan.partials)
        std::printf("unfinished backup: %s\n", p.c_str());
    for (const auto &p : scan.problems)
        std::printf("UNREADABLE: %s\n", p.c_str());
    if (!scan.problems.empty()) {
        std::fprintf(stderr, "zepbackup: %zu entries of the store %s cannot be trusted as backups\n", scan.problems.size(),
                     dir.c_str());
        return 1;
    }
    return 0;
}

// What a deletion or a prune did: refused with nothing removed is exit 2, stopped part way 1.
int report_removal(const RemoveResult &r, const char *what)
{
    for (const auto &p : r.stale_removed)
        std::printf("removed unfinished backup %s\n", p.c_str());
    for (const auto &m : r.removed)
        std::printf("deleted %06" PRIu64 " %s %s of %s\n", m.seq, m.uuid.hex().c_str(), kind_name(m.kind), m.source.c_str());
    if (r.ok) {
        std::printf("%s: %zu backups deleted\n", what, r.removed.size());
        return 0;
    }
    std::fprintf(stderr, "zepbackup: %s: %s%s\n", what, r.error.c_str(),
                 r.removed.empty() ? "" : " (the backups above are deleted; what is left is whole chains)");
    return r.removed.empty() ? 2 : 1;
}

// The snapshot driver's views, with a session on the image's volume when one is given.
int show_driver(const ImageOptions &image)
{
    AttachedImage img;
    std::string err;
    ImageOptions reading = image;
    reading.read_only = true;
    if (!image.image.empty() && !attach_image(reading, false, &img, &err))
        return refuse(err);
    DriverHost host;
    if (!load_driver(host))
        return 2;
    Fd installer;
    if (img.disk) {
        installer = open_control();
        install_dev(installer.get(), img.dev);
    }
    if (enable_status_output() != 0)
        return refuse("cannot turn on the driver's status output");
    for (const char *view : {"global_info", "sess_info", "meminfo"})
        std::printf("== %s/%s\n%s", PROC_DIR, view, read_proc_file(std::string(PROC_DIR) + "/" + view).c_str());
    if (installer.valid())
        uninstall_dev(installer.get());
    return 0;
}

}  // namespace

int cmd_verify(const std::string &store_dir, bool progress)
{
    std::string err;
    if (!store_readable(store_dir, &err))
        return refuse(err);
    BackupStore store(store_dir);
    ProgressBar bar("verify", want_progress(progress));
    const VerifyResult r = store.verify(bar.callback());
    bar.finish();
    if (stop_requested())
        return stopped_status("the store was not verified");
    for (const auto &b : r.backups)
        std::printf("%-4s %06" PRIu64 " %s %-11s %s\n", b.ok ? "ok" : "BAD", b.seq, b.uuid.hex().c_str(), kind_name(b.kind),
                    b.detail.c_str());
    for (const auto &p : r.problems)
        std::printf("BAD  %s\n", p.c_str());
    for (const auto &n : r.notes)
        std::printf("note %s\n", n.c_str());
    std::printf("%s: %zu backups\n", r.ok ? "store verified" : "store has problems", r.backups.size());
    return r.ok ? 0 : 1;
}

int cmd_status(const StatusCommand &c)
{
    if (c.store.empty() && c.image.image.empty() && !c.driver)
        return refuse("status shows --store, --image or --driver: give at least one");
    std::string err;
    std::uint64_t bytes = 0;
    if (!c.image.image.empty() && !image_size(c.image.image, &bytes, &err))
        return refuse(err);
    if (!c.store.empty() && !store_readable(c.store, &err))
        return refuse(err);
    int status = 0;
    if (c.driver && (status = show_driver(c.image)) != 0)
        return status;
    if (!c.store.empty())
        status = show_store(c.store);
    if (!c.image.image.empty())
        status = std::max(status, show_restore_in_progress(c.image.image, c.save_area));
    return status;
}

int cmd_delete(const DeleteCommand &c)
{
    if (c.uuid.empty() && c.seq == 0)
        return refuse("delete needs the backup: --backup or --seq");
    std::string err;
    if (!store_readable(c.store, &err))
        return refuse(err);
    const BackupStore store(c.store);
    const auto m = pick_backup(store, c.uuid, c.seq, &err);
    if (!m)
        return refuse(err);
    return report_removal(store.remove(m->uuid, c.with_dependants), "delete");
}

int cmd_prune(const std::string &store_dir, int keep)
{
    std::string err;
    if (!store_readable(store_dir, &err))
        return refuse(err);
    return report_removal(BackupStore(store_dir).prune(static_cast<std::size_t>(keep)), "prune");
}
