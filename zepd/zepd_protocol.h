// The daemon's command socket: what a client and zepd say to each other.
//
// A client connects to the Unix socket, writes one request (a JSON object on one line, at most
// MAX_REQUEST bytes) and reads reply lines until the last one, which carries the exit status:
//   {"out": "text"}                                  a line of the command's report (stdout)
//   {"err": "text"}                                  a line saying what went wrong (stderr)
//   {"progress": {"label": L, "done": D, "total": T, "note": N}}
//   {"exit": S}                                      the command's exit status, last
// A request names its command and that command's options:
//   {"command": "status"}
//   {"command": "backup", "volume": V, "full": bool, "count": N, "interval": S, "hold": bool,
//    "hold_seconds": S}
//   {"command": "release", "volume": V}
//   {"command": "restore", "seq": N | "backup": UUIDPREFIX, "output": PATH, "force": bool}
//   {"command": "live-restore", "volume": V, "seq": N | "backup": UUIDPREFIX | "resume": true,
//    "wait": bool}
// Only root and the daemon's own user may connect.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace zepd {

inline constexpr std::size_t MAX_REQUEST = 64 * 1024;
inline constexpr std::size_t MAX_REPLY_LINE = 1024 * 1024;

// Exit statuses, as the command-line tool's.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_UNUSABLE = 2;

// The address of the Unix socket at path: false when the path is empty or too long for one.
inline bool unix_address(const std::string &path, sockaddr_un *addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr->sun_path))
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects to the Unix stream socket at path: the descriptor, or -1 with errno set.
inline int connect_unix(const std::string &path)
{
    sockaddr_un addr;
    if (!unix_address(path, &addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace zepd
