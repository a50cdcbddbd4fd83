// zepbackup restore: a point in time of the store written into an image file or a block device.
//
// Nothing the user has is changed unless the restore is whole and checked, and an existing target
// is written only with --force:
//   --output FILE     a new image of the volume: the store restores it under another name beside
//                     FILE and renames it when whole; an existing FILE is replaced only with
//                     --force, and never by a smaller image (the restore would cut it);
//   --output DEVICE   a block device, written in place from its start (with --force); it must
//                     hold the volume;
//   --into-image IMG  the volume that --part and --volume name on an existing image file or
//                     block device (with --force), the rest of IMG kept: a file is copied beside
//                     itself, the point written into the copy, and the copy renamed over IMG when
//                     whole; a block device is written in place.
// A block device cannot be swapped in by a rename: a restore onto one that fails or is stopped
// leaves it written in part, and says so. No target may lie inside the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/backup_store.h"
#include "agent/chain_reader.h"
#include "zepbackup.h"

namespace fs = std::filesystem;
using namespace zepagent;

namespace {

constexpr std::size_t COPY_CHUNK = 1 << 20;

int refuse(const std::string &why)
{
    std::fprintf(stderr, "zepbackup: %s\n", why.c_str());
    return 2;
}

// The name a file's new contents are written under before they take its name.
fs::path temporary_of(const fs::path &target)
{
    // Built up in place: GCC 12 at -O3 takes "." + string for an overlapping copy (-Wrestrict).
    std::string name = ".";
    name += target.filename().string();
    name += ".restoring";
    return target.parent_path() / name;
}

// Writes every block of the point at `offset` of fd, each checked against its checksum as it is
// read: "" or what went wrong ("stopped" when a signal asked to stop).
std::string write_point(int fd, std::uint64_t offset, const ChainReader &chain, const std::string &target, bool progress)
{
    ProgressBar bar("restore", want_progress(progress));
    const Manifest &m = chain.target();
    std::vector<std::uint8_t> buf(m.block_size);
    std::string err;
    for (std::uint64_t b = 0; b < m.block_count(); ++b) {
        if (!chain.read_block(b, buf.data(), &err))
            return err;
        if (!write_at(fd, buf.data(), m.block_length(b), offset + b * m.block_size))
            return "cannot write " + target + ": " + std::strerror(errno);
        if (!bar.update(b + 1, m.block_count()))
            return "stopped";
    }
    return "";
}

// Copies the image's bytes into a new file of its size, leaving its holes holes: "" or what went
// wrong ("stopped" when a signal asked to stop).
std::string copy_image(int in, int out, std::uint64_t bytes, const std::string &image, bool progress)
{
    if (::ftruncate(out, static_cast<off_t>(bytes)) != 0)
        return std::string("cannot make the copy of ") + image + ": " + std::strerror(errno);
    ProgressBar bar("copy", want_progress(progress));
    std::vector<std::uint8_t> buf(COPY_CHUNK);
    off_t pos = 0;
    while (static_cast<std::uint64_t>(pos) < bytes) {
        const off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO ? "" : std::string("cannot read ") + image + ": " + std::strerror(errno);
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (pos = data; pos < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), hole - pos));
            const ssize_t n = ::pread(in, buf.data(), want, pos);
            if (n <= 0)
                return std::string("cannot read ") + image + ": " + (n < 0 ? std::strerror(errno) : "it ends early");
            if (!write_at(out, buf.data(), static_cast<std::size_t>(n), static_cast<std::uint64_t>(pos)))
                return std::string("cannot write the copy of ") + image + ": " + std::strerror(errno);
            pos += n;
            if (!bar.update(static_cast<std::uint64_t>(pos), bytes))
                return "stopped";
        }
    }
    return "";
}

void print_restored(const Manifest &m, std::size_t chain, const std::string &where, std::uint64_t bytes, double seconds)
{
    std::printf("restored backup %s (%s, %s) from a chain of %zu into %s: %s in %.2f s\n", m.uuid.hex().c_str(),
                kind_name(m.kind), m.time_text.c_str(), chain, where.c_str(), human(static_cast<double>(bytes)).c_str(),
                seconds);
}

// The outcome of a restore that wrote `target` in place (a block device).
int finish_in_place(const std::string &why, const std::string &target)
{
    if (why.empty())
        return 0;
    if (stop_requested())
        return stopped_status(target + " is written in part");
    std::fprintf(stderr, "zepbackup: restore failed: %s (%s is written in part)\n", why.c_str(), target.c_str());
    return 1;
}

// The outcome of a restore into a temporary, which goes again unless it is whole.
int finish_temporary(const std::string &why, const fs::path &tmp, const std::string &target)
{
    if (why.empty())
        return 0;
    ::unlink(tmp.c_str());
    if (stop_requested())
        return stopped_status(target + " is as it was");
    std::fprintf(stderr, "zepbackup: restore failed: %s (%s is as it was)\n", why.c_str(), target.c_str());
    return 1;
}

std::unique_ptr<ChainReader> open_chain(const BackupStore &store, const Manifest &m)
{
    std::string err;
    auto chain = ChainReader::open(store, m.uuid, &err);
    if (!chain)
        std::fprintf(stderr, "zepbackup: restore failed: the chain of backup %s cannot be restored: %s\n",
                     m.uuid.hex().c_str(), err.c_str());
    return chain;
}

// The point written in place at `offset` of a block device.
int restore_onto_device(const RestoreCommand &c, const BackupStore &store, const Manifest &m, const std::string &dev,
                        std::uint64_t offset, const std::string &where)
{
    const auto chain = open_chain(store, m);
    if (!chain)
        return 1;
    const int fd = ::open(dev.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse("cannot open " + dev + " for writing: " + std::strerror(errno));
    const auto t0 = steady::now();
    std::string why = write_point(fd, offset, *chain, dev, c.progress);
    if (why.empty() && ::fsync(fd) != 0)
        why = "cannot flush " + dev + ": " + std::strerror(errno);
    ::close(fd);
    if (const int r = finish_in_place(why, dev))
        return r;
    print_restored(m, chain->chain().size(), where, m.volume_length, since(t0));
    return 0;
}

// The point written into the volume at `offset` of an image file: into a copy of the file beside
// it, which takes the file's name once whole.
int restore_into_file(const RestoreCommand &c, const BackupStore &store, const Manifest &m, const std::string &image,
                      const VolumePlace &place, const std::string &where)
{
    const auto chain = open_chain(store, m);
    if (!chain)
        return 1;
    struct stat st;
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::fstat(in, &st) != 0) {
        if (in >= 0)
            ::close(in);
        return refuse("cannot read " + image + ": " + std::strerror(errno));
    }
    const fs::path tmp = temporary_of(image);
    const int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return refuse("cannot create " + tmp.string() + ": " + std::strerror(errno));
    }
    const auto t0 = steady::now();
    std::string why = copy_image(in, out, place.image_bytes, image, c.progress);
    ::close(in);
    if (why.empty())
        why = write_point(out, place.offset, *chain, tmp.string(), c.progress);
    if (why.empty() && ::fsync(out) != 0)
        why = "cannot flush " + tmp.string() + ": " + std::strerror(errno);
    if (::close(out) != 0 && why.empty())
        why = "cannot write " + tmp.string() + ": " + std::strerror(errno);
    if (why.empty() && ::rename(tmp.c_str(), image.c_str()) != 0)
        why = "cannot rename " + tmp.string() + " to " + image + ": " + std::strerror(errno);
    if (const int r = finish_temporary(why, tmp, image))
        return r;
    print_restored(m, chain->chain().size(), where, m.volume_length, since(t0));
    return 0;
}

// --into-image: the volume the options name must be the backup's size.
int restore_into_image(const RestoreCommand &c, const BackupStore &store, const Manifest &m)
{
    const std::string &image = c.into.image;
    if (!c.force)
        return refuse("--into-image writes over a volume of " + image + "; --force says to do so");
    VolumePlace place;
    std::string err;
    if (!place_volume(c.into, &place, &err))
        return refuse(err);
    const std::string where = place.volume == 0 ? image : "partition " + std::to_string(place.volume) + " of " + image;
    if (place.bytes != m.volume_length)
        return refuse(where + " is " + std::to_string(place.bytes) + " bytes, the backup is " +
                      std::to_string(m.volume_length) + " bytes");
    struct stat st;
    if (::stat(image.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return restore_onto_device(c, store, m, image, place.offset, where);
    return restore_into_file(c, store, m, image, place, where);
}

// --output: a new image, or an existing one replaced (never cut) or a block device written over.
int restore_to_output(const RestoreCommand &c, const BackupStore &store, const Manifest &m)
{
    const std::string &out = c.output;
    std::error_code ec;
    const fs::path folder = fs::path(out).parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec))
        return refuse("no folder " + folder.string() + " for " + out);
    struct stat st;
    if (::stat(out.c_str(), &st) == 0) {
        if (!c.force)
            return refuse(out + " exists; --force replaces it");
        std::uint64_t have = 0;
        std::string err;
        if (!image_size(out, &have, &err) && !(S_ISREG(st.st_mode) && st.st_size == 0))
            return refuse(err);
        if (S_ISBLK(st.st_mode)) {
            if (have < m.volume_length)
                return refuse(out + " is " + std::to_string(have) + " bytes, too small for the backup's " +
                              std::to_string(m.volume_length) + " bytes");
            return restore_onto_device(c, store, m, out, 0, out);
        }
        if (have > m.volume_length)
            return refuse(out + " is " + std::to_string(have) + " bytes, larger than the backup's " +
                          std::to_string(m.volume_length) + " bytes: replacing it would cut it. --into-image " + out +
                          " (with --part and --volume) writes the backup into it; or remove it first");
    }
    ProgressBar bar("restore", want_progress(c.progress));
    const auto t0 = steady::now();
    const RestoreResult r = store.restore(m.uuid, out, bar.callback(), true);
    bar.finish();
    if (!r.ok) {
        if (stop_requested())
            return stopped_status(out + " is as it was");
        std::fprintf(stderr, "zepbackup: restore failed: %s\n", r.error.c_str());
        return 1;
    }
    print_restored(m, r.chain.size(), out, r.bytes, since(t0));
    return 0;
}

}  // namespace

int cmd_restore(const RestoreCommand &c)
{
    if (c.output.empty() == c.into.image.empty())
        return refuse("restore needs --output or --into-image");
    std::string err;
    if (!store_readable(c.store, &err))
        return refuse(err);
    const std::string &target = c.output.empty() ? c.into.image : c.output;
    if (lies_inside(target, c.store))
        return refuse(target + " lies inside the store " + c.store);
    const BackupStore store(c.store);
    const auto m = pick_backup(store, c.uuid, c.seq, &err);
    if (!m)
        return refuse(err);
    return c.output.empty() ? restore_into_image(c, store, *m) : restore_to_output(c, store, *m);
}
