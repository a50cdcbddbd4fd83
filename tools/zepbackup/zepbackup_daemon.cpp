// zepbackup --daemon SOCKET SUBCOMMAND ...: the subcommands run by a running zepd on its volumes
// and store, asked over its command socket; the daemon's report lines are printed as they come,
// its progress shown as a bar. SIGINT or SIGTERM closes the connection, which stops a backup or
// a restore the daemon runs for this client (a live restore goes on in the daemon).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "zepbackup.h"
#include "zepd/zepd_protocol.h"

using json = nlohmann::json;

namespace {

// Reports why a command cannot go ahead and yields 2, so that a caller can end with `return
// refuse(...)`. `ask` uses it only until the request is sent; a connection that breaks later gives
// 1.
int refuse(const std::string &why)
{
    std::fprintf(stderr, "zepbackup: %s\n", why.c_str());
    return 2;
}

// `send` may take only part of the text, so `done` counts the bytes accepted and the rest is
// offered again. MSG_NOSIGNAL turns a connection closed by the daemon into an error here; without
// it SIGPIPE would end the process.
bool send_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes are still left to send at this point, so a result of 0 is no progress and counts
        // as a failure rather than being tried for ever.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The reply lines of the daemon, shown as they come: the exit status it ends with.
class ReplyPrinter {
public:
    explicit ReplyPrinter(bool progress) : progress_(progress) {}

    // One reply line: false once it was the last.
    bool line(const std::string &text, int *status)
    {
        json j;
        try {
            j = json::parse(text);
        } catch (const json::exception &) {
            std::fprintf(stderr, "zepbackup: the daemon sent a line that is not JSON\n");
            *status = 1;
            return false;
        }
        // The keys are tested in this order and the first one found decides. Bars are finished
        // before text is printed, and dropped, so a later progress line with the same label begins
        // a new bar.
        if (j.contains("out")) {
            finish_bars();
            std::printf("%s\n", j["out"].get<std::string>().c_str());
        } else if (j.contains("err")) {
            finish_bars();
            std::fprintf(stderr, "zepbackup: %s\n", j["err"].get<std::string>().c_str());
        } else if (j.contains("progress")) {
            const json &p = j["progress"];
            const std::string label = p.value("label", "");
            // Each label has its own bar: looking up a new label adds an empty pointer, which the
            // next lines fill.
            auto &bar = bars_[label];
            if (!bar)
                bar = std::make_unique<ProgressBar>(label, progress_);
            // The type of the default is the type `value` reads, so a plain 0 would squeeze the
            // 64-bit counts into an int. Missing fields count as 0 or as empty text.
            bar->update(p.value("done", std::uint64_t{0}), p.value("total", std::uint64_t{0}), p.value("note", ""));
        } else if (j.contains("exit")) {
            finish_bars();
            *status = j["exit"].get<int>();
            return false;
        }
        // JSON with none of the four keys is passed over, and the reply goes on.
        return true;
    }
    void finish_bars()
    {
        for (auto &[label, bar] : bars_)
            bar->finish();
        // With the map emptied, calling this again does nothing, so every way out of the reply can
        // call it.
        bars_.clear();
    }

private:
    bool progress_;
    std::map<std::string, std::unique_ptr<ProgressBar>> bars_;
};

// Sends the request and shows the reply: the daemon's exit status, 2 when it cannot be asked,
// 1 when the connection broke, 128 + signal when stopped.
int ask(const std::string &socket, const json &request, bool progress)
{
    const int fd = zepd::connect_unix(socket);
    if (fd < 0)
        return refuse("cannot reach the daemon at " + socket + ": " + std::strerror(errno));
    // The newline ends the request. `dump()` without an indent writes no line breaks and escapes
    // those inside strings, so the request is a single line.
    if (!send_all(fd, request.dump() + "\n")) {
        ::close(fd);
        return refuse("the daemon at " + socket + " closed the connection");
    }
    ReplyPrinter printer(progress);
    std::string pending;
    char buf[65536];
    int status = 1;
    for (;;) {
        // Checked on every turn, before waiting: `poll` returns after at most 200 ms, so a stop is
        // noticed even while the daemon sends nothing.
        if (stop_requested()) {
            ::close(fd);
            printer.finish_bars();
            return stopped_status("the daemon stops what it did for this command");
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 200);
        // A timeout and a `poll` interrupted by a signal both lead back to the stop check.
        if (r <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Reached only before an exit line came, since that one returns from the loop below; an
        // orderly close is therefore an error too.
        if (n <= 0)
            break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // One `recv` may bring several lines or a part of one. From {"out":"a"}, a newline and
        // {"ex, the first line is printed and the last four characters wait in `pending` for the
        // rest.
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!printer.line(line, &status)) {
                ::close(fd);
                return status;
            }
        }
        // Whole lines are gone by now, so the limit bounds a single unfinished line, not the
        // reply; beyond it the connection is given up with status 1.
        if (pending.size() > zepd::MAX_REPLY_LINE)
            break;
    }
    ::close(fd);
    printer.finish_bars();
    std::fprintf(stderr, "zepbackup: the daemon ended the connection before the command's end\n");
    return 1;
}

// Resolves against this process's working directory, which need not be the daemon's: in /a/b,
// ../x.img becomes /a/x.img. The dots are removed by text alone, without following symbolic links.
std::string absolute(const std::string &path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// The options keep references to `uuid` and `seq`, which must outlive the parse. Numbers begin at
// 1, so a `seq` still 0 afterwards means that none was given.
void add_point(CLI::App *cmd, std::string &uuid, int &seq)
{
    auto *b = cmd->add_option("--backup", uuid, "the backup by the first digits of its uuid");
    auto *s = cmd->add_option("--seq", seq, "the backup by its number")->check(CLI::Range(1, 999999));
    b->excludes(s);
}

}  // namespace

int run_daemon_client(int argc, char **argv)
{
    CLI::App app{"zepbackup --daemon SOCKET: commands run by a running zepd on its volumes and store"};
    app.footer(EXIT_CODES);
    // Exactly one subcommand is accepted. That lets subcommands share variables such as `volume`
    // and `uuid`, and makes `front()` below valid.
    app.require_subcommand(1);
    std::string socket;
    app.add_option("--daemon", socket, "the daemon's command socket (zepd --control)")->required();
    bool progress = false;
    app.add_flag("--progress", progress, "show progress bars even when stderr is not a terminal");

    app.add_subcommand("status", "the daemon's volumes (tracking, snapshots held, live restores) and its store's backups");

    std::string volume;
    bool full = false, hold = false, force = false, wait = false;
    int count = 1, hold_seconds = 3600, seq = 0;
    double interval = 0;
    std::string uuid, output;
    auto *backup = app.add_subcommand("backup", "back a volume of the daemon up into its store");
    backup->add_option("--volume", volume, "the volume (an export's name: sda, sda1, ...)")->required();
    backup->add_flag("--full", full, "make a full backup even if an incremental one is possible");
    backup->add_option("--count", count, "backups to take one after the other")->check(CLI::Range(1, 1000000));
    backup->add_option("--interval", interval, "seconds between two backups")->check(CLI::Range(0.0, 86400.0));
    auto *hold_flag = backup->add_flag(
        "--hold", hold, "keep the snapshot (its export zepssbdN) once copied, until `release`; the backup is committed then");
    backup->add_option("--hold-seconds", hold_seconds, "with --hold: release the snapshot by itself after this long")
        ->check(CLI::Range(1, 86400))
        ->needs(hold_flag);

    auto *release = app.add_subcommand("release", "let a held snapshot go: its backup is committed");
    release->add_option("--volume", volume, "the volume whose snapshot is held")->required();

    auto *restore = app.add_subcommand("restore", "restore a point in time of the daemon's store into a new image file");
    add_point(restore, uuid, seq);
    restore->add_option("--output", output, "image file to write (written beside it and renamed when whole)")->required();
    restore->add_flag("--force", force, "replace an existing output file");

    auto *live = app.add_subcommand("live-restore", "restore a point in time onto a volume of the daemon while it is used");
    live->add_option("--volume", volume, "the volume to restore onto (its contents are replaced)")->required();
    add_point(live, uuid, seq);
    bool resume = false;
    // The exclusions are looked up by name, so `add_point` must already have added both options to
    // this subcommand.
    live->add_flag("--resume", resume, "go on with the volume's interrupted live restore (its point and saved state)")
        ->excludes("--seq")
        ->excludes("--backup");
    live->add_flag("--wait", wait, "return when the restore is done and handed over, not once it is in force");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help also arrives as an exception, for which `exit` prints the text and returns 0;
        // every other parse error becomes 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    catch_stop_signals();
    json request;
    CLI::App *cmd = app.get_subcommands().front();
    request["command"] = cmd->get_name();
    if (*backup)
        request.update({{"volume", volume}, {"full", full}, {"count", count}, {"interval", interval}, {"hold", hold},
                        {"hold_seconds", hold_seconds}});
    if (*release)
        request["volume"] = volume;
    if (*restore)
        request.update({{"output", absolute(output)}, {"force", force}});
    if (*live)
        request.update({{"volume", volume}, {"wait", wait}, {"resume", resume}});
    // A point that was not given is left out of the request altogether, rather than sent as empty
    // text or 0.
    if ((*restore || *live) && !uuid.empty())
        request["backup"] = uuid;
    if ((*restore || *live) && seq > 0)
        request["seq"] = seq;
    return ask(socket, request, want_progress(progress));
}
