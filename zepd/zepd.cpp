// zepd: serves disk images protected by the snapshot and live-restore drivers over NBD, and takes
// the backup tool's commands on a local socket (zepbackup --daemon SOCKET ...).
//
// zepd checks its options and runs nbdkit with the daemon's plugin (found beside zepd), in the
// foreground: nbdkit speaks NBD to the clients, the plugin hosts both drivers. SIGINT or SIGTERM
// stops it cleanly once the connections have closed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zepd/zepd_protocol.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *DEFAULT_FOLDER = "/run/zepd";
constexpr const char *DEFAULT_SOCKET = "/run/zepd/nbd.sock";
constexpr const char *DEFAULT_CONTROL = "/run/zepd/control.sock";

std::string absolute(const std::string &path) { return fs::absolute(path).lexically_normal().string(); }

// The plugin lies beside this program.
std::string plugin_path()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "nbdkit-zepd-plugin.so").string();
}

// A socket left by a daemon that died is removed; one that answers is a running daemon's: false.
bool clear_stale_socket(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return true;
    if (const int fd = zepd::connect_unix(path); fd >= 0) {
        ::close(fd);
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

// ------------------------------------------------------------------------------------------------
// nbdkit as a child: zepd passes SIGINT and SIGTERM on to it and starts it again when it dies of
// a signal of its own (nbdkit 1.32 aborts when a client goes away with requests in flight). The
// new run resumes an unfinished live restore before it serves anyone; a held snapshot and the
// volumes' tracking are lost with the old one (the next backup compares every block).
// ------------------------------------------------------------------------------------------------

constexpr int MAX_RESTARTS = 5;                    // in RESTART_WINDOW; then zepd gives up
constexpr auto RESTART_WINDOW = std::chrono::minutes(1);

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t stop_signal = 0;

extern "C" void pass_on(int sig)
{
    stop_signal = sig;
    if (child_pid > 0)
        ::kill(child_pid, sig);
}

// Runs nbdkit (argv) until it ends by itself or is stopped: its exit status (0 after a clean stop),
// or 128 + the signal that stopped zepd when nbdkit did not end cleanly.
int supervise(std::vector<char *> &argv, const std::string &socket)
{
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::vector<std::chrono::steady_clock::time_point> restarts;
    for (;;) {
        if (!socket.empty())
            clear_stale_socket(socket);
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::fprintf(stderr, "zepd: cannot start nbdkit: %s\n", std::strerror(errno));
            return 2;
        }
        if (pid == 0) {
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            ::execvp("nbdkit", argv.data());
            std::fprintf(stderr, "zepd: cannot run nbdkit: %s (Debian's package nbdkit)\n", std::strerror(errno));
            ::_exit(2);
        }
        child_pid = pid;
        if (stop_signal)
            ::kill(pid, stop_signal);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child_pid = 0;
        if (!WIFSIGNALED(status))
            return WEXITSTATUS(status);
        if (stop_signal)
            return 128 + stop_signal;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(restarts, [&](auto t) { return now - t > RESTART_WINDOW; });
        if (restarts.size() >= MAX_RESTARTS) {
            std::fprintf(stderr, "zepd: nbdkit died of signal %d, the %zu-th time within a minute: giving up\n",
                         WTERMSIG(status), restarts.size() + 1);
            return 1;
        }
        restarts.push_back(now);
        std::fprintf(stderr, "zepd: nbdkit died of signal %d; starting it again\n", WTERMSIG(status));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (stop_signal)
            return 128 + stop_signal;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"zepd: serves protected volumes and their snapshots over NBD"};
    std::vector<std::string> images, freezes;
    std::string store, socket, control;
    int tcp = 0;
    int threads = 16;
    bool verbose = false;
    app.add_option("--image", images, "a disk image or block device to serve (repeat for more: sda, sdb, ...)")
        ->required()
        ->check(CLI::ExistingPath);
    app.add_option("--store", store, "the backup store's directory")->required();
    app.add_option("--socket", socket, "the NBD Unix socket (default: " + std::string(DEFAULT_SOCKET) + ")");
    std::string psk;
    auto *tcp_opt = app.add_option("--tcp", tcp, "serve NBD on this TCP port of 127.0.0.1 instead of a Unix socket (needs --tls-psk)")
                        ->check(CLI::Range(1, 65535));
    app.add_option("--tls-psk", psk,
                   "with --tcp: the pre-shared keys (lines USER:HEXKEY, as psktool writes them) a client must prove it "
                   "knows; TLS is required of every TCP connection")
        ->check(CLI::ExistingFile)
        ->needs(tcp_opt);
    app.add_option("--control", control,
                   "the command socket for zepbackup --daemon (default: " + std::string(DEFAULT_CONTROL) + ")");
    app.add_option("--freeze", freezes,
                   "VOLUME=MOUNTPOINT: a snapshot of VOLUME freezes the file system mounted there (repeatable)");
    app.add_option("--threads", threads, "threads serving NBD requests")->check(CLI::Range(1, 256));
    app.add_flag("--verbose", verbose, "echo the drivers' log to stderr");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (!socket.empty() && tcp) {
        std::fprintf(stderr, "zepd: --socket and --tcp exclude each other\n");
        return 2;
    }
    // Any user of the machine can reach a port of the loopback address: TCP clients prove a key.
    if (tcp && psk.empty()) {
        std::fprintf(stderr, "zepd: --tcp needs --tls-psk: every user of this machine can reach the port\n");
        return 2;
    }
    if ((socket.empty() && !tcp) || control.empty()) {
        // The default sockets lie in a folder of their own that only this user may enter.
        if (::mkdir(DEFAULT_FOLDER, 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "zepd: cannot make %s: %s\n", DEFAULT_FOLDER, std::strerror(errno));
            return 2;
        }
        if (socket.empty() && !tcp)
            socket = DEFAULT_SOCKET;
        if (control.empty())
            control = DEFAULT_CONTROL;
    }
    const std::string plugin = plugin_path();
    if (::access(plugin.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "zepd: the plugin %s is missing\n", plugin.c_str());
        return 2;
    }

    if (!socket.empty() && !clear_stale_socket(absolute(socket))) {
        std::fprintf(stderr, "zepd: %s is served by a running daemon\n", socket.c_str());
        return 2;
    }
    std::vector<std::string> args = {"nbdkit", "--foreground", "--exit-with-parent", "--log=stderr", "--threads",
                                     std::to_string(threads)};
    if (tcp) {
        args.insert(args.end(), {"--ipaddr", "127.0.0.1", "--port", std::to_string(tcp), "--tls=require",
                                 "--tls-psk=" + absolute(psk)});
    } else {
        args.insert(args.end(), {"--unix", absolute(socket)});
    }
    args.push_back(plugin);
    for (const std::string &image : images)
        args.push_back("image=" + absolute(image));
    args.push_back("store=" + absolute(store));
    args.push_back("control=" + absolute(control));
    for (const std::string &f : freezes) {
        const auto eq = f.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == f.size()) {
            std::fprintf(stderr, "zepd: --freeze %s: give VOLUME=MOUNTPOINT\n", f.c_str());
            return 2;
        }
        args.push_back("freeze=" + f.substr(0, eq + 1) + absolute(f.substr(eq + 1)));
    }
    if (verbose)
        ::setenv("KERN_LOG_ECHO", "1", 1);
    // The plugin's thread-local state includes some of the initial-exec kind (what the host's
    // fault handler reads), which a plugin loaded later must find room for in the static TLS.
    std::string tunables = "glibc.rtld.optional_static_tls=65536";
    if (const char *t = std::getenv("GLIBC_TUNABLES"); t && *t)
        tunables = std::string(t) + ":" + tunables;
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    // The sockets nbdkit makes are for this user alone.
    ::umask(077);
    std::vector<char *> argv2;
    for (std::string &a : args)
        argv2.push_back(a.data());
    argv2.push_back(nullptr);
    return supervise(argv2, socket.empty() ? "" : absolute(socket));
}
