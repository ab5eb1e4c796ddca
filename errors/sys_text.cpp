/*
 * Maps errno values to fixed lower-case texts through one switch, with a numbered fallback for the
 * rest. It keeps no state and doesn't read the global errno, so the result depends on the argument
 * alone and can be asked for from several threads at once.
 */
#include "errors/sys_text.hpp"

#include <cerrno>

namespace errors {

// Takes a positive errno value as the system reports it; a negated one, as some kernel interfaces
// return, matches no case. The labels are the platform's macros because the numbers behind them
// differ between systems.
std::string sysText(int err) {
    switch (err) {
        case EPERM:
            return "operation not permitted";
        case ENOENT:
            return "no such file or directory";
        case EINTR:
            return "interrupted system call";
        case EIO:
            return "input/output error";
        case ENXIO:
            return "no such device or address";
        case EBADF:
            return "bad file descriptor";
        // On Linux EWOULDBLOCK is the same number, so it gets this text too, and a case of its own
        // would not compile.
        case EAGAIN:
            return "resource temporarily unavailable";
        case ENOMEM:
            return "cannot allocate memory";
        case EACCES:
            return "permission denied";
        case EFAULT:
            return "bad address";
        case EBUSY:
            return "device or resource busy";
        case EEXIST:
            return "file exists";
        case ENODEV:
            return "no such device";
        case ENOTDIR:
            return "not a directory";
        case EISDIR:
            return "is a directory";
        case EINVAL:
            return "invalid argument";
        // The limit of the whole system; EMFILE below is the limit of this one process.
        case ENFILE:
            return "too many open files in system";
        case EMFILE:
            return "too many open files";
        case EFBIG:
            return "file too large";
        case ENOSPC:
            return "no space left on device";
        // Comes from writing to a connection that can no longer be written to, whereas ECONNRESET
        // below can end a read as well.
        case EPIPE:
            return "broken pipe";
        case ENAMETOOLONG:
            return "file name too long";
        case ELOOP:
            return "too many levels of symbolic links";
        case ENOTSOCK:
            return "socket operation on non-socket";
        case EPROTONOSUPPORT:
            return "protocol not supported";
        // ENOTSUP shares this number on Linux and is covered here.
        case EOPNOTSUPP:
            return "operation not supported";
        case EAFNOSUPPORT:
            return "address family not supported by protocol";
        case EADDRINUSE:
            return "address already in use";
        case EADDRNOTAVAIL:
            return "cannot assign requested address";
        case ENETDOWN:
            return "network is down";
        case ENETUNREACH:
            return "network is unreachable";
        case ENETRESET:
            return "network dropped connection on reset";
        case ECONNABORTED:
            return "software caused connection abort";
        case ECONNRESET:
            return "connection reset by peer";
        case ENOBUFS:
            return "no buffer space available";
        case EISCONN:
            return "transport endpoint is already connected";
        case ENOTCONN:
            return "transport endpoint is not connected";
        // The kernel gave up on the peer. A Cause::timeout reads "i/o timeout" instead, so the two
        // can be told apart in a log.
        case ETIMEDOUT:
            return "connection timed out";
        case ECONNREFUSED:
            return "connection refused";
        case EHOSTDOWN:
            return "host is down";
        case EHOSTUNREACH:
            return "no route to host";
        case EALREADY:
            return "operation already in progress";
        case EINPROGRESS:
            return "operation now in progress";
        case EPROTO:
            return "protocol error";
        default:
            // Keeps the number so that it can still be looked up. Zero lands here as well and
            // reads "errno 0"; describe() avoids that by using the detail text when the code is
            // zero.
            return "errno " + std::to_string(err);
    }
}

}  // namespace errors
