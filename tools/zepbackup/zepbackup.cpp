// zepbackup: full and incremental backups of live volumes through the snapshot driver.
//
// With no arguments it runs a demonstration end to end: a file-backed disk with two partitions
// under a writer workload, a full and then incremental backups of each partition, every point in
// time restored from its chain and compared byte for byte with the partition's contents at the
// snapshot instant, and a report of sizes, throughput, driver memory and checks
// (zepbackup_demo.cpp).
//
// Subcommands work on an image file or block device of the user's choosing:
//   zepbackup backup  --image disk.img [--part START:LEN ...] [--volume N] --store DIR
//                                                                         (zepbackup_backup.cpp)
//   zepbackup restore --store DIR [--backup UUID | --seq N]
//                     (--output new.img | --into-image disk.img [--part ...] [--volume N]) [--force]
//                                                                         (zepbackup_restore.cpp)
//   zepbackup verify  --store DIR                                         (zepbackup_store.cpp)
//   zepbackup status  [--store DIR] [--image disk.img ... [--save-area FILE]] [--driver]
//   zepbackup delete  --store DIR (--backup UUID | --seq N) [--with-dependants]
//   zepbackup prune   --store DIR --keep N
//   zepbackup live-restore --store DIR [--backup UUID | --seq N] --image disk.img [--part ...]
//                          [--volume N] [--save-area FILE] [--resume]   (zepbackup_live.cpp)
// This file: the command line, the image a subcommand works on, the choice of a backup, and
// the stop on SIGINT and SIGTERM.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/host.h"
#include "kern/disk.h"
#include "zepbackup.h"

namespace fs = std::filesystem;
using namespace zepagent;

namespace {

// ------------------------------------------------------------------------------------------------
// Subcommands on a user's image file
// ------------------------------------------------------------------------------------------------

// The partitions of the image and the volume among them.
void add_volume_options(CLI::App *app, ImageOptions &o)
{
    // The specs stay raw strings here; parse_parts reads them later. Their order on the command
    // line matters, since partition N is the Nth --part given.
    app->add_option("--part", o.parts, "a partition as START:LEN in 512-byte sectors (repeat for more)");
    // The range starts at 0, so the field's default of -1 can't be typed and still means "not
    // given" when place_volume picks the volume.
    app->add_option("--volume", o.volume, "the volume to use: 0 = whole disk, N = partition N")
        ->check(CLI::Range(0, 255));
}

// Used for backup, the one subcommand here with --size. The live restore and status register
// --image themselves and share only add_volume_options, because they work on an image that must
// exist already.
void add_image_options(CLI::App *app, ImageOptions &o)
{
    app->add_option("--image", o.image, "disk image file or block device (a missing file is an error)")->required();
    // Left unchecked by the parser: attach_image reads the suffix and compares the size with the
    // image, which it must look up first.
    app->add_option("--size", o.size, "with --test-writers: make a new image file of this size (bytes, or a number "
                                      "with K, M or G); for an existing image only its own size is accepted");
    add_volume_options(app, o);
}

// The point in time to restore: --backup or --seq, not both.
void add_point_options(CLI::App *app, std::string &uuid, int &seq)
{
    auto *by_uuid = app->add_option("--backup", uuid, "the backup (uuid or its first digits); default: the latest")
        ->check(CLI::Validator(
            [](std::string &v) {
                // An empty name fails this test. In pick_backup an empty prefix means that no uuid
                // was given, so it must not arrive there as the user's choice.
                const bool hex = !v.empty() && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
                for (char &c : v)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return hex ? std::string() : "a backup is named by its uuid or its first hex digits";
            },
            "HEX"));
    // Starting at 1 keeps 0 free to mean "no number given", which is how pick_backup reads it.
    app->add_option("--seq", seq, "the backup by its number in the store")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()))
        ->excludes(by_uuid);
}

// Reads a decimal number with at most one suffix letter in powers of 1024: "4K" gives 4 * 1024 =
// 4096, while "4KB", "K" and "1.5G" are refused. *out is written only on success.
bool parse_size(const std::string &s, std::uint64_t *out)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest 64-bit
    // value, so the first character must be a digit.
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return false;
    char *end = nullptr;
    // strtoull reports overflow through errno and never clears it, so a stale ERANGE from an
    // earlier call would otherwise refuse a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    std::uint64_t mul = 1;
    if (*end == 'K' || *end == 'k')
        mul = 1024;
    else if (*end == 'M' || *end == 'm')
        mul = 1024 * 1024;
    else if (*end == 'G' || *end == 'g')
        mul = 1024ull * 1024 * 1024;
    else if (*end != '\0')
        return false;
    // Dividing the maximum by the multiplier tests the product without computing it. For G the
    // limit is 2^34 - 1 = 17179869183, so "17179869184G", which is exactly 2^64 bytes, is refused
    // instead of wrapping to 0.
    if (errno == ERANGE || (*end != '\0' && end[1] != '\0') || v > std::numeric_limits<std::uint64_t>::max() / mul)
        return false;
    *out = v * mul;
    return true;
}

// Appends to *out in the order given and leaves the parts already read there when a later spec is
// bad, so callers start with an empty vector and drop it on failure. Only the form is checked
// here; whether a part lies inside the image is for place_volume, which knows the size.
bool parse_parts(const std::vector<std::string> &specs, std::vector<kern::disk_partition> *out, std::string *error)
{
    for (const auto &p : specs) {
        unsigned long long start = 0, len = 0;
        char tail = 0;
        // The trailing %c catches leftovers: "2048:4096" converts two fields and passes,
        // "2048:4096x" converts three and "2048" only one, so both of those are refused.
        if (p.empty() || p[0] == '-' || std::sscanf(p.c_str(), "%llu:%llu%c", &start, &len, &tail) != 2 || len == 0) {
            *error = "bad --part " + p + " (want START:LEN in 512-byte sectors, LEN above 0)";
            return false;
        }
        out->push_back({start, len});
    }
    return true;
}

// Makes a new image file of zeros of the given size; never touches an existing one.
bool create_image(const std::string &image, std::uint64_t bytes, std::string *error)
{
    // O_EXCL makes the creation fail if a file of this name appeared after the caller looked for
    // it, so nobody's data is ever resized here.
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + image + ": " + std::strerror(errno);
        return false;
    }
    // Extending an empty file this way makes it read as zeros without writing them, so even a
    // large image is made at once.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    // Kept before close and unlink run, since either may change errno and the message would then
    // give the wrong reason.
    const int saved = errno;
    ::close(fd);
    // The file is this function's own, as O_EXCL proved, so it may be removed; left in place, it
    // would count as an existing image on the next run.
    if (!sized) {
        ::unlink(image.c_str());
        *error = "cannot size " + image + ": " + std::strerror(saved);
    }
    return sized;
}

// Why the image cannot be opened as asked, for the message when attaching it failed.
std::string open_failure(const std::string &image, bool read_only)
{
    // Attaching yields only a null pointer, so the open is tried again in the same access mode to
    // get a reason from errno.
    const int fd = ::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        // The file opens after all, so the cause lies elsewhere and errno has nothing to say about
        // it.
        return "cannot attach " + image;
    }
    return "cannot open " + image + (read_only ? " for reading: " : " for reading and writing: ") + std::strerror(errno);
}

}  // namespace

// *bytes has a meaning only when this returns true; on a failure it may have been left alone or
// set to 0.
bool image_size(const std::string &image, std::uint64_t *bytes, std::string *error)
{
    // stat follows symbolic links, so a link to an image or to a block device is judged by what it
    // points to.
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) {
        *error = image + ": " + (errno == ENOENT ? std::string("no such file") : std::strerror(errno));
        return false;
    }
    // st_size doesn't tell the size of a block device, so the kernel is asked through an ioctl,
    // which needs the device open. Reading access is enough.
    if (S_ISBLK(st.st_mode)) {
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        // The ioctl is skipped when the open failed, so errno still holds the open's reason in the
        // next line.
        const bool sized = fd >= 0 && ::ioctl(fd, BLKGETSIZE64, bytes) == 0;
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        if (!sized) {
            *error = "cannot read the size of the block device " + image + ": " + std::strerror(saved);
            return false;
        }
    } else if (S_ISREG(st.st_mode)) {
        *bytes = static_cast<std::uint64_t>(st.st_size);
    } else {
        *error = image + " is neither a disk image file nor a block device";
        return false;
    }
    // Covers files and devices alike, so callers that get true can count on at least one byte.
    if (*bytes == 0) {
        *error = image + " is empty";
        return false;
    }
    return true;
}

// Changes nothing on disk, so it can be used to check options before anything is attached. It
// fills *out step by step; a false return leaves it partly filled and not to be used.
bool place_volume(const ImageOptions &o, VolumePlace *out, std::string *error)
{
    if (!image_size(o.image, &out->image_bytes, error) || !parse_parts(o.parts, &out->parts, error))
        return false;
    // Partitions and the disk's length are counted in sectors, so an odd tail would be silently
    // cut off by the division below.
    if (out->image_bytes % 512) {
        *error = o.image + " is " + std::to_string(out->image_bytes) + " bytes, not a whole number of 512-byte sectors";
        return false;
    }
    const std::uint64_t sectors = out->image_bytes / 512;
    for (const auto &p : out->parts) {
        // The start is tested first so that the subtraction can't go below zero, and the length is
        // compared with what is left so that start + length can't overflow. On 2048 sectors,
        // 1024:1024 just fits, since 1024 is not above 2048 - 1024, and 1024:1025 is refused.
        if (p.start >= sectors || p.nr_sects > sectors - p.start) {
            *error = "--part " + std::to_string(p.start) + ":" + std::to_string(p.nr_sects) + " does not lie inside " +
                     o.image + " (" + std::to_string(sectors) + " sectors)";
            return false;
        }
    }
    // Without --volume, an image with partitions means its first one and an image without means
    // the whole disk. An explicit 0 still selects the whole disk when partitions are given.
    out->volume = o.volume >= 0 ? o.volume : (out->parts.empty() ? 0 : 1);
    // Partitions are known only from --part, and no partition table is read. So --volume 1 without
    // any --part is refused here, and the index below stays inside the vector.
    if (out->volume > static_cast<int>(out->parts.size())) {
        *error = "--volume " + std::to_string(out->volume) + ": " + o.image + " has " + std::to_string(out->parts.size()) +
                 " partitions given by --part";
        return false;
    }
    if (out->volume == 0) {
        out->offset = 0;
        out->bytes = out->image_bytes;
    } else {
        // Volume numbers start at 1 and the vector at 0. With --part 2048:4096 and volume 1, the
        // offset is 2048 * 512 = 1048576 bytes and the length 4096 * 512 = 2097152. Neither
        // product can overflow, as the range check above bounds both by the image's size.
        const auto &p = out->parts[static_cast<std::size_t>(out->volume - 1)];
        out->offset = p.start * 512;
        out->bytes = p.nr_sects * 512;
    }
    return true;
}

// --size makes a new image and is refused for an existing one of another size (the image would be
// read only in part, or grown); only a backup with something to write the image may make one, so
// that a mistyped name is never taken for a new empty image.
bool attach_image(const ImageOptions &o, bool may_create, AttachedImage *out, std::string *error)
{
    // The checks run from the harmless to the lasting: --size and the form of --part first, then
    // the existence of the image, and only then its creation. An option that is plainly wrong is
    // thus refused before a file is made.
    std::uint64_t wanted = 0;
    // An empty --size skips the test and leaves wanted at 0. The lower bound matters because 0 is
    // a multiple of 512 and would pass the last test alone.
    if (!o.size.empty() && (!parse_size(o.size, &wanted) || wanted < 512 || wanted % 512)) {
        *error = "bad --size " + o.size + " (want a whole number of 512-byte sectors: bytes, or a number with K, M or G)";
        return false;
    }
    // Parsed only to catch bad specs before a file is created; place_volume parses them again for
    // the result, so this vector is dropped.
    std::vector<kern::disk_partition> parts;
    if (!parse_parts(o.parts, &parts, error))
        return false;
    struct stat st;
    // Remembered for the rest of the function: refuse deletes the image only when it wasn't there
    // at this point.
    const bool exists = ::stat(o.image.c_str(), &st) == 0;
    if (!exists) {
        // A new image is all zeros: worth attaching only for something to write it.
        if (!may_create || o.size.empty() || o.read_only) {
            *error = o.image + ": no such file" + (may_create ? " (--size makes a new image for --test-writers)" : "");
            return false;
        }
        // Returns directly, not through refuse: create_image removes its own file on failure, and
        // if someone else made the file meanwhile, unlinking it here would destroy theirs.
        if (!create_image(o.image, wanted, error))
            return false;
    }
    // A new image that cannot be used goes again: a refused command leaves nothing behind.
    auto refuse = [&](std::string why) {
        // This guard protects the user's data: an image that existed before the call must survive
        // every refusal.
        if (!exists)
            ::unlink(o.image.c_str());
        *error = std::move(why);
        return false;
    };
    // Must follow the creation, since the size is read from the file itself. For example, --size
    // 1M with --part 0:4096 gets past the form check, fails here because the image has only 2048
    // sectors, and the new file is removed again.
    VolumePlace place;
    std::string why;
    if (!place_volume(o, &place, &why))
        return refuse(why);
    // For a file just made the sizes agree, so only an image that was there before is compared,
    // and only when --size was given.
    if (exists && !o.size.empty() && wanted != place.image_bytes)
        return refuse(o.image + " exists with " + std::to_string(place.image_bytes) + " bytes; --size " + o.size +
                      " is only for a new image");
    // The size in sectors comes from the image as found, not from --size, so both the new and the
    // existing image take the same path.
    out->disk = kern::sim_disk::create_file("vda", o.image, place.image_bytes / 512, place.parts, o.read_only);
    if (!out->disk)
        return refuse(open_failure(o.image, o.read_only));
    out->volume = place.volume;
    // The device number is taken from the disk for the chosen volume, 0 being the whole disk;
    // callers must keep out->disk alive while they use it.
    out->dev = out->disk->devt(out->volume);
    out->bytes = place.bytes;
    out->name = out->volume == 0 ? o.image : "partition " + std::to_string(out->volume) + " of " + o.image;
    return true;
}

// Looks only at the directory, so an empty one passes; pick_backup is what reports a store without
// backups.
bool store_readable(const std::string &dir, std::string *error)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        *error = "no store at " + dir;
        return false;
    }
    // Being a directory isn't enough: its status can be had without permission to list it. Opening
    // it tests that, and the error code form reports a failure instead of throwing.
    fs::directory_iterator it(dir, ec);
    if (ec) {
        *error = "cannot read the store " + dir + ": " + ec.message();
        return false;
    }
    return true;
}


// Prints the reason itself, unlike the functions above that hand back *error, so a caller has only
// its exit status left to choose.
bool load_driver(DriverHost &host)
{
    std::string err;
    if (host.load(&err))
        return true;
    std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
    return false;
}

// A uuid prefix wins over a number if both are set, though the command line excludes that. A
// caller that passes neither gets the latest backup.
std::optional<Manifest> pick_backup(const BackupStore &store, const std::string &uuid_prefix, int seq, std::string *error)
{
    const auto all = store.list();
    if (all.empty()) {
        *error = "the store has no backup";
        return std::nullopt;
    }
    if (!uuid_prefix.empty()) {
        std::optional<Manifest> found;
        for (const auto &m : all) {
            // rfind with position 0 can match only at the start, so this is a prefix test. It
            // compares letters exactly as hex() writes them.
            if (m.uuid.hex().rfind(uuid_prefix, 0) == 0) {
                // The search goes on after the first match to find a second one: if two uuids
                // start with "3f", the prefix "3f" is refused rather than settled by the order of
                // the list, since deletes and restores act on the answer.
                if (found) {
                    *error = "more than one backup starts with " + uuid_prefix;
                    return std::nullopt;
                }
                found = m;
            }
        }
        if (!found)
            *error = "no backup " + uuid_prefix;
        // Still empty when nothing matched, so this one return serves both outcomes.
        return found;
    }
    if (seq > 0) {
        for (const auto &m : all)
            if (m.seq == static_cast<std::uint64_t>(seq))
                return m;
        *error = "no backup number " + std::to_string(seq);
        return std::nullopt;
    }
    // Relies on list() putting the latest backup last; a change to its order would change the
    // default point of every command that picks one.
    return all.back();
}

// ------------------------------------------------------------------------------------------------
// Stopping on a signal
// ------------------------------------------------------------------------------------------------

namespace {

// The signal may land on any of the program's threads while another reads it: an atomic that is
// lock-free, so that the handler may store to it.
std::atomic<int> stop_by{0};
// An atomic that is not lock-free could wait for a lock held by the very thread the signal
// interrupted. On such a platform the build stops here instead.
static_assert(std::atomic<int>::is_always_lock_free);

// Only records the signal. Messages and clean-up happen in ordinary code that polls stop_signal(),
// because few functions may be called from a handler.
extern "C" void on_stop_signal(int sig) { stop_by.store(sig); }

}  // namespace

// The handlers stay for the rest of the process. From then on a first signal no longer ends the
// program by itself, so long work must poll stop_requested().
void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND puts the default action back as the handler is entered, so the same signal sent
    // again ends the program even if the work doesn't poll. SA_RESTART lets interrupted reads and
    // writes carry on instead of failing with EINTR, so a stop takes effect at the next poll and
    // not in the middle of an operation.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Stays 0 for as long as catch_stop_signals hasn't been called, so in the demonstration progress
// bars never cancel on this account.
int stop_signal() { return stop_by.load(); }

// Zero or negative seconds don't wait at all, but the result still tells whether a stop was asked.
bool pause_unless_stopped(double seconds)
{
    // A fixed end on the steady clock keeps late wake-ups from adding up and is not moved by
    // changes to the system time.
    const auto end = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    // Sleeps in slices of at most 50 ms so that a stop is noticed about that soon: 0.12 s becomes
    // roughly 50, 50 and 20 ms. The time is read again for the last slice and may already be past
    // the end; a negative duration just returns at once.
    while (!stop_requested() && steady::now() < end)
        std::this_thread::sleep_for(std::min<steady::duration>(std::chrono::milliseconds(50), end - steady::now()));
    return !stop_requested();
}

// For use only after a stop was asked, as it takes any value other than SIGINT for SIGTERM. SIGINT
// is 2 and SIGTERM 15 on Linux, hence the statuses 130 and 143.
int stopped_status(const std::string &what)
{
    std::fprintf(stderr, "zepbackup: stopped by %s; %s\n", stop_signal() == SIGINT ? "SIGINT" : "SIGTERM", what.c_str());
    return 128 + stop_signal();
}

// ------------------------------------------------------------------------------------------------
// The command line
// ------------------------------------------------------------------------------------------------

namespace {

// Part of the help's footer because the parser in main doesn't know --daemon, so it wouldn't be
// listed otherwise.
constexpr const char *DAEMON_HELP =
    "With --daemon SOCKET as the first option, the subcommands status, backup, release, restore and live-restore "
    "are run by a running zepd on its volumes and store (zepbackup --daemon SOCKET --help).\n";

}  // namespace

// A const at namespace scope is normally private to its file; the extern declaration in
// zepbackup.h is what lets the other parts link to this one. The numbers must agree with what main
// and the subcommands return.
const char *const EXIT_CODES =
    "Exit status: 0 when everything it did and checked succeeded; 1 when it ran but a backup, a restore, a check or a "
    "verification failed; 2 when it could not run (wrong arguments, or a file, device, store, backup or volume it "
    "needs is missing or unusable: nothing was changed); 128 + the signal (130, 143) when SIGINT or SIGTERM stopped "
    "it (the work under way is removed; a second signal ends it at once).\n";

namespace {

// Promises about when a backup is incremental, verified or refused, which users rely on: a change
// to cmd_backup's behaviour has to be carried over here.
constexpr const char *BACKUP_HELP =
    "back up a volume of an image file or block device (opened for reading only, unless --test-writers). Each backup "
    "says what it is. A tracked incremental stores the blocks the snapshot driver saw written, during this run and "
    "(from the tracking state a clean exit saves beside the store) the runs before, and is made only while the image "
    "is provably untouched by others: the same device, inode, size and times as at the last exit, and a file lease "
    "held all along that any other opener breaks. Otherwise a verified incremental compares every block's checksum "
    "with the previous backup's: right whatever happened to the image meanwhile, at the cost of reading it all. A "
    "full backup is made when the store has no whole earlier backup of the volume, or with --full. A backup during "
    "which another program opened or changed the image fails and is not kept (on a block device, which has no lease "
    "and whose times do not move, such writes cannot be seen: every incremental of it is verified).";

}  // namespace

// Registers every subcommand with the variables its options fill, parses once, and then hands the
// filled options to the one that was named. The parser keeps references to these variables, so
// they must live until the parse is done.
int main(int argc, char **argv)
{
    // Each line of the report reaches its file when printed, so that a run that is killed keeps
    // the lines of the backups it completed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 1)
        return run_demo(false, "", 0);
    // Tested before the parser is built, and only as the first argument: the client gets the whole
    // command line and reads it by itself. Anywhere later, --daemon is an unknown option and is
    // refused.
    if (std::string_view(argv[1]) == "--daemon" || std::string_view(argv[1]).starts_with("--daemon="))
        return run_daemon_client(argc, argv);

    CLI::App app{"zepbackup: full and incremental backups of live volumes through the zepctl snapshot driver.\n"
                 "With no arguments, runs a demonstration on a temporary disk and prints a report."};
    app.footer(std::string(DAEMON_HELP) + EXIT_CODES);
    // At most one subcommand, so the order of the tests after the parse doesn't decide between
    // two; none at all is allowed and ends in the help text.
    app.require_subcommand(0, 1);

    bool demo_keep = false;
    std::string demo_tmp;
    auto *demo = app.add_subcommand("demo", "run the demonstration (what zepbackup does with no arguments)");
    demo->add_flag("--keep", demo_keep, "keep the temporary directory");
    std::uint32_t demo_latency = 0;
    demo->add_option("--store-latency-us", demo_latency,
                     "in the live restore, wait this many microseconds before each block read from the store "
                     "(a remote store)")
        ->check(CLI::Range(0, 1000000));
    demo->add_option("--tmp", demo_tmp, "where to make the temporary directory (needs about 7 GiB; default: /dev/shm "
                                        "when it has room, else $TMPDIR or /tmp; also $ZEPBACKUP_TMP)");

    ImageOptions bio;
    std::string b_store;
    bool b_full = false, b_nosync = false, b_progress = false;
    // These defaults repeat those of BackupCommand, and they are the ones in force, since every
    // field is passed explicitly below. Change both together.
    int b_count = 1, b_depth = 64, b_writers = 0;
    double b_interval = 0;
    auto *backup = app.add_subcommand("backup", BACKUP_HELP);
    add_image_options(backup, bio);
    backup->add_option("--store", b_store, "backup store directory")->required();
    backup->add_flag("--full", b_full, "make a full backup even if an incremental one is possible");
    backup->add_option("--count", b_count, "backups to take one after the other (the first may be full, the rest incremental)")
        ->check(CLI::Range(1, 1000000));
    backup->add_option("--interval", b_interval, "seconds between two backups")->check(CLI::Range(0.0, 86400.0));
    backup->add_option("--queue-depth", b_depth, "preserved blocks the driver may queue before writers wait")
        ->check(CLI::Range(0, 65536));
    backup->add_flag("--no-sync", b_nosync, "do not flush backups to stable storage");
    backup->add_option("--test-writers", b_writers,
                       "run this many threads (at most 64) that overwrite random ranges of the volume while it is "
                       "backed up (DESTROYS its contents; for trying the tool out)")
        ->check(CLI::Range(0, 64));
    backup->add_flag("--progress", b_progress, "show a progress bar even when stderr is not a terminal");

    RestoreCommand rc;
    auto *restore = app.add_subcommand(
        "restore", "restore a point in time into a new image file (--output), or into the volume of an existing image "
                   "file or block device it was backed up from (--into-image with --part and --volume)");
    restore->add_option("--store", rc.store, "backup store directory")->required();
    add_point_options(restore, rc.uuid, rc.seq);
    auto *out_opt = restore->add_option(
        "--output", rc.output,
        "image file to write: written under another name beside it and renamed when whole and checked; an existing "
        "one is replaced only with --force and never cut to a smaller size; a block device is written in place");
    auto *into_opt = restore->add_option(
        "--into-image", rc.into.image,
        "existing disk image file or block device to write the point into, at the volume --part and --volume name "
        "(the rest is kept); needs --force. A file is written as a copy beside it and renamed when whole");
    // The two exclude each other, but neither is required by the parser, so a command line with
    // neither reaches cmd_restore with both names empty.
    out_opt->excludes(into_opt);
    // Registered here rather than through add_volume_options because both options must also be
    // refused without --into-image: a new output holds just the volume, so there is no partition
    // to name.
    restore->add_option("--part", rc.into.parts, "with --into-image: a partition as START:LEN in 512-byte sectors "
                                                 "(repeat for more)")
        ->needs(into_opt);
    restore->add_option("--volume", rc.into.volume, "with --into-image: 0 = the whole image, N = partition N")
        ->check(CLI::Range(0, 255))
        ->needs(into_opt);
    restore->add_flag("--force", rc.force, "write over an existing output, or into --into-image");
    restore->add_flag("--progress", rc.progress, "show a progress bar even when stderr is not a terminal");

    std::string v_store;
    bool v_progress = false;
    auto *verify = app.add_subcommand("verify", "check every backup of a store against its manifest and chain");
    verify->add_option("--store", v_store, "backup store directory")->required();
    verify->add_flag("--progress", v_progress, "show a progress bar even when stderr is not a terminal");

    LiveRestoreOptions lo;
    auto *live = app.add_subcommand(
        "live-restore", "restore a point in time onto a volume of an image file while the volume is served by the "
                        "drivers: blocks are fetched on demand and swept in the background, the progress is saved so "
                        "an interrupted restore can go on (--resume), and at the end the snapshot driver takes the "
                        "volume over");
    live->add_option("--store", lo.store, "backup store directory")->required();
    add_point_options(live, lo.uuid, lo.seq);
    live->add_option("--image", lo.image.image, "disk image file to restore onto (it must exist)")->required();
    add_volume_options(live, lo.image);
    live->add_option("--save-area", lo.save_area,
                     "file the restore's state is saved to while it runs (default: the image's name + .zeprestore)");
    live->add_flag("--resume", lo.resume, "go on with an interrupted restore from its saved state (and with its point)");
    live->add_option("--latency-us", lo.latency_us, "wait this many microseconds before each block read from the store "
                                                    "(to try out a remote store)")
        ->check(CLI::Range(0, 10000000));
    live->add_flag("--no-progress", lo.no_progress, "show no progress on stderr");

    StatusCommand sc;
    auto *status = app.add_subcommand("status", "list a store's backups by volume and chain, and a live restore in "
                                                "progress on an image (--driver: the driver's views of its volume)");
    status->add_option("--image", sc.image.image, "disk image file or block device (never created or changed)");
    add_volume_options(status, sc.image);
    status->add_option("--save-area", sc.save_area, "save file of a live restore (default: the image's name + .zeprestore)");
    status->add_option("--store", sc.store, "backup store directory to list");
    status->add_flag("--driver", sc.driver, "also show the snapshot driver's /proc views (of the image's volume, if given)");

    DeleteCommand dc;
    auto *del = app.add_subcommand("delete", "delete a backup from a store; one that later backups build on only with "
                                             "--with-dependants, which deletes them too (newest first)");
    del->add_option("--store", dc.store, "backup store directory")->required();
    add_point_options(del, dc.uuid, dc.seq);
    del->add_flag("--with-dependants", dc.with_dependants, "also delete the backups whose chains need it");

    std::string p_store;
    int p_keep = 0;
    auto *prune = app.add_subcommand("prune", "keep the newest backups of each volume of a store with every backup "
                                              "their chains need, and delete the others (newest first)");
    prune->add_option("--store", p_store, "backup store directory")->required();
    // At least 1, so a prune can't be asked to empty a volume of its backups. The option is
    // required, so the initial 0 never reaches cmd_prune.
    prune->add_option("--keep", p_keep, "backups to keep of each volume")
        ->required()
        ->check(CLI::Range(1, std::numeric_limits<int>::max()));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A request for help also arrives as an exception; exit() prints the text and returns 0
        // for it. The library's own codes for real errors are folded into 2, the documented status
        // for wrong arguments.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // A subcommand converts to true once it was parsed. This test has to stay ahead of
    // catch_stop_signals, or the demonstration would lose the default action of the signals.
    if (*demo)
        return run_demo(demo_keep, demo_tmp, demo_latency);
    // The demonstration ends at a signal as any program does; the subcommands stop cleanly.
    catch_stop_signals();
    if (*backup) {
        // Only the test writers need to write the volume; without them the image is opened for
        // reading only, and attach_image then also refuses to create one.
        bio.read_only = b_writers == 0;
        // Filled by position, so the order must match the fields of BackupCommand. The flags for
        // no-sync and progress are neighbours of the same type, and swapping them would still
        // compile.
        return cmd_backup({bio, b_store, b_full, b_count, b_interval, b_depth, b_nosync, b_progress, b_writers});
    }
    if (*restore)
        return cmd_restore(rc);
    if (*verify)
        return cmd_verify(v_store, v_progress);
    if (*live)
        return cmd_live_restore(lo);
    if (*status)
        return cmd_status(sc);
    if (*del)
        return cmd_delete(dc);
    if (*prune)
        return cmd_prune(p_store, p_keep);
    // Reached when there were arguments but no subcommand among them; a request for --help has
    // already returned from the catch above.
    std::printf("%s", app.help().c_str());
    return 0;
}
