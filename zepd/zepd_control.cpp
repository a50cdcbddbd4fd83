// The command socket: a Unix stream socket that only root and the daemon's own user may use.
// Each connection carries one request line and its reply lines (zepd_protocol.h), on a thread
// of its own, so a long command (a backup, a live restore waited for) holds up no other.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "kern/printk.h"
#include "zepd_internal.h"
#include "zepd_protocol.h"

namespace zepd {

namespace {

using json = nlohmann::json;

// A request must arrive within this time of the connection.
constexpr int REQUEST_TIMEOUT_MS = 10000;

// The reply to the client on the connection: one JSON object a line, written whole or not at all
// (a client that went away loses the rest).
class SocketReply : public Reply {
public:
    explicit SocketReply(int fd) : fd_(fd) {}

    void out(const std::string &line) override { send({{"out", line}}); }
    void err(const std::string &line) override { send({{"err", line}}); }
    void progress(const std::string &label, std::uint64_t done, std::uint64_t total, const std::string &note) override
    {
        send({{"progress", {{"label", label}, {"done", done}, {"total", total}, {"note", note}}}});
    }
    bool connected() const override
    {
        if (gone_.load())
            return false;
        pollfd p{fd_, POLLIN, 0};
        // A client sends nothing after its request: readable means it closed (or broke) the connection.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            char c;
            if (::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0)
                gone_.store(true);
        }
        return !gone_.load();
    }
    void exit_status(int status) { send({{"exit", status}}); }

private:
    void send(const json &j)
    {
        const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard<std::mutex> g(mu_);
        if (gone_.load())
            return;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                gone_.store(true);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    const int fd_;
    std::mutex mu_;
    mutable std::atomic<bool> gone_{false};
};

// Reads the request line: false with *error when it does not come whole in time.
bool read_request(int fd, std::string *line, std::string *error)
{
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, REQUEST_TIMEOUT_MS);
        if (r == 0) {
            *error = "no request within " + std::to_string(REQUEST_TIMEOUT_MS / 1000) + " s";
            return false;
        }
        if (r < 0 && errno == EINTR)
            continue;
        const ssize_t n = r < 0 ? -1 : ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = "the connection ended before the request did";
            return false;
        }
        line->append(buf, static_cast<std::size_t>(n));
        const auto nl = line->find('\n');
        if (nl != std::string::npos) {
            line->resize(nl);
            return true;
        }
        if (line->size() > MAX_REQUEST) {
            *error = "a request is at most " + std::to_string(MAX_REQUEST) + " bytes";
            return false;
        }
    }
}

// Only root and the daemon's own user give commands.
bool peer_allowed(int fd, std::string *error)
{
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        *error = "cannot learn who connected";
        return false;
    }
    if (cred.uid == 0 || cred.uid == ::geteuid())
        return true;
    *error = "user " + std::to_string(cred.uid) + " may not command the daemon";
    return false;
}

}  // namespace

int ControlServer::listen_on(const std::string &path, std::string *error)
{
    sockaddr_un addr;
    if (!unix_address(path, &addr)) {
        *error = "the control socket's path must be 1 to " + std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
        return -1;
    }
    // A socket left by a daemon that died is replaced; one that answers is another daemon's.
    if (const int other = connect_unix(path); other >= 0) {
        ::close(other);
        *error = path + " is served by a running daemon";
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ::close(fd);
            *error = path + " exists and is not a socket";
            return -1;
        }
        ::unlink(path.c_str());
    }
    // Who may command the daemon is checked on each connection (peer_allowed); the mode keeps
    // others from connecting at all.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 16) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

ControlServer::ControlServer(Daemon &daemon, int listen_fd) : daemon_(daemon), listen_fd_(listen_fd)
{
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        for (int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (wake_[1] >= 0)
        (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    std::vector<Connection> left;
    {
        std::lock_guard<std::mutex> g(mu_);
        left.swap(connections_);
    }
    for (auto &c : left)
        c.thread.join();
    ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
    ::unlink(daemon_.config().control.c_str());
}

void ControlServer::accept_loop()
{
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_)
                return;
        }
        if (r <= 0 || !(p[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> g(mu_);
        reap_locked();
        open_fds_.push_back(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, fd, done] {
                                    serve(fd);
                                    done->store(true);
                                }),
                                done});
    }
}

void ControlServer::reap_locked()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void ControlServer::serve(int fd)
{
    SocketReply reply(fd);
    std::string line, error;
    int status = EXIT_UNUSABLE;
    if (!peer_allowed(fd, &error) || !read_request(fd, &line, &error))
        reply.err(error);
    else
        status = daemon_.run_command(line, reply);
    reply.exit_status(status);
    std::lock_guard<std::mutex> g(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
}

}  // namespace zepd
