// The nbdkit plugin "zepd": nbdkit speaks the NBD protocol to the clients, this plugin hosts the
// daemon (zepd_daemon.h) and turns each connection's requests into I/O on the export it names.
//
//   nbdkit --foreground --unix SOCKET nbdkit-zepd-plugin.so image=PATH [image=PATH]...
//          store=DIR control=PATH [freeze=VOLUME=MOUNTPOINT]...
//
// zepd (zepd.cpp) starts nbdkit this way. The daemon starts after nbdkit has bound its sockets
// (after_fork: threads must not be made before nbdkit forks) and stops when nbdkit unloads the
// plugin, after the last connection closed.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kern/printk.h"
#include "zepd_daemon.h"

namespace {

using zepd::Daemon;
using zepd::Export;

// Connections run in parallel: every export's I/O is safe from many threads.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

// The largest request a client is told to send (the block layer splits it into bios).
constexpr std::uint32_t MAX_REQUEST = 32u << 20;

zepd::DaemonConfig config;
std::unique_ptr<Daemon> daemon;

int zepd_config(const char *key, const char *value)
{
    const std::string k = key, v = value;
    if (k == "image") {
        config.images.push_back(v);
    } else if (k == "store") {
        config.store = v;
    } else if (k == "control") {
        config.control = v;
    } else if (k == "freeze") {
        const auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == v.size() || v[eq + 1] != '/') {
            nbdkit_error("freeze=%s: give VOLUME=/MOUNT/POINT", value);
            return -1;
        }
        if (!config.freeze.emplace(v.substr(0, eq), v.substr(eq + 1)).second) {
            nbdkit_error("freeze=%s: the volume's mount point is given twice", value);
            return -1;
        }
    } else {
        nbdkit_error("unknown parameter %s", key);
        return -1;
    }
    return 0;
}

int zepd_config_complete()
{
    if (config.images.empty() || config.store.empty() || config.control.empty()) {
        nbdkit_error("image=, store= and control= are needed");
        return -1;
    }
    return 0;
}

int zepd_after_fork()
{
    std::string error;
    daemon = Daemon::start(config, &error);
    if (!daemon) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    // nbdkit gives its standard output to /dev/null: the word goes to its log.
    std::fprintf(stderr, "zepd: ready\n");
    return 0;
}

void zepd_unload() { daemon.reset(); }

int zepd_list_exports(int /*readonly*/, int /*is_tls*/, struct nbdkit_exports *exports)
{
    if (!daemon)
        return -1;
    for (const zepd::ExportInfo &e : daemon->exports())
        if (nbdkit_add_export(exports, e.name.c_str(), e.read_only ? "snapshot (read-only)" : "volume") != 0)
            return -1;
    return 0;
}

const char *zepd_default_export(int /*readonly*/, int /*is_tls*/) { return "sda"; }

void *zepd_open(int readonly)
{
    std::string error;
    auto e = daemon ? daemon->open_export(nbdkit_export_name(), readonly != 0, &error) : nullptr;
    if (!e) {
        nbdkit_error("%s", daemon ? error.c_str() : "the daemon is not running");
        return nullptr;
    }
    return e.release();
}

void zepd_close(void *handle) { delete static_cast<Export *>(handle); }

Export &of(void *handle) { return *static_cast<Export *>(handle); }

int64_t zepd_get_size(void *handle) { return static_cast<int64_t>(of(handle).info().bytes); }

int zepd_can_write(void *handle) { return of(handle).info().read_only ? 0 : 1; }

int zepd_can_flush(void *) { return 1; }

int zepd_can_fua(void *) { return NBDKIT_FUA_NATIVE; }

// A flush on one connection flushes the disk for all of them.
int zepd_can_multi_conn(void *) { return 1; }

int zepd_can_zero(void *handle) { return zepd_can_write(handle); }

int zepd_block_size(void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum)
{
    *minimum = 512;
    *preferred = 4096;
    *maximum = MAX_REQUEST;
    return 0;
}

// An error number of the host's as nbdkit tells it to the client.
int fail(int r)
{
    nbdkit_set_error(-r);
    return -1;
}

int zepd_pread(void *handle, void *buf, uint32_t count, uint64_t offset, uint32_t /*flags*/)
{
    const int r = of(handle).pread(buf, count, offset);
    return r ? fail(r) : 0;
}

int zepd_pwrite(void *handle, const void *buf, uint32_t count, uint64_t offset, uint32_t flags)
{
    const int r = of(handle).pwrite(buf, count, offset, flags & NBDKIT_FLAG_FUA);
    return r ? fail(r) : 0;
}

int zepd_zero(void *handle, uint32_t count, uint64_t offset, uint32_t flags)
{
    const int r = of(handle).zero(count, offset, flags & NBDKIT_FLAG_FUA);
    return r ? fail(r) : 0;
}

int zepd_flush(void *handle, uint32_t /*flags*/)
{
    const int r = of(handle).flush();
    return r ? fail(r) : 0;
}

nbdkit_plugin make_plugin()
{
    nbdkit_plugin p{};
    p.name = "zepd";
    p.longname = "zep snapshot and live-restore daemon";
    p.version = "1";
    p.description = "Serves volumes protected by the zep drivers and their snapshots.";
    p.unload = zepd_unload;
    p.config = zepd_config;
    p.config_complete = zepd_config_complete;
    p.config_help = "image=PATH [image=PATH]... store=DIR control=PATH [freeze=VOLUME=MOUNTPOINT]...";
    p.open = zepd_open;
    p.close = zepd_close;
    p.get_size = zepd_get_size;
    p.can_write = zepd_can_write;
    p.can_flush = zepd_can_flush;
    p.pread = zepd_pread;
    p.pwrite = zepd_pwrite;
    p.flush = zepd_flush;
    p.zero = zepd_zero;
    p.can_zero = zepd_can_zero;
    p.can_fua = zepd_can_fua;
    p.can_multi_conn = zepd_can_multi_conn;
    p.after_fork = zepd_after_fork;
    p.list_exports = zepd_list_exports;
    p.default_export = zepd_default_export;
    p.block_size = zepd_block_size;
    return p;
}

nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
