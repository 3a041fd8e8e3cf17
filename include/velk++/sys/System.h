// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/sys/Error.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/// The kernel boundary: one wrapper per system call the library makes, the one
/// helper that turns a failure into a located Exception, and a seam through
/// which a test makes any wrapped call fail.
///
/// A wrapper has the call's name and returns the call's result; on failure
/// errno is what the call left (or what the seam chose) and nothing in the
/// wrapper runs after the call, so the caller's check sees it untouched.
namespace VELK::sys {

// Every wrapped call, in one list so the enum and its names cannot drift.
#define VELK_SYS_CALLS(X)                                                                                              \
    X(accept4)                                                                                                         \
    X(bind)                                                                                                            \
    X(chdir)                                                                                                           \
    X(clock_gettime)                                                                                                   \
    X(clock_nanosleep)                                                                                                 \
    X(clone3)                                                                                                          \
    X(close)                                                                                                           \
    X(close_range)                                                                                                     \
    X(closedir)                                                                                                        \
    X(connect)                                                                                                         \
    X(dup)                                                                                                             \
    X(dup2)                                                                                                            \
    X(epoll_create1)                                                                                                   \
    X(epoll_ctl)                                                                                                       \
    X(epoll_wait)                                                                                                      \
    X(eventfd)                                                                                                         \
    X(execvp)                                                                                                          \
    X(execvpe)                                                                                                         \
    X(fanotify_init)                                                                                                   \
    X(fanotify_mark)                                                                                                   \
    X(fcntl)                                                                                                           \
    X(fork)                                                                                                            \
    X(fstat)                                                                                                           \
    X(fstatfs)                                                                                                         \
    X(ftruncate)                                                                                                       \
    X(futex)                                                                                                           \
    X(getaddrinfo)                                                                                                     \
    X(getifaddrs)                                                                                                      \
    X(getnameinfo)                                                                                                     \
    X(getpid)                                                                                                          \
    X(getrlimit)                                                                                                       \
    X(getsockname)                                                                                                     \
    X(getsockopt)                                                                                                      \
    X(inotify_add_watch)                                                                                               \
    X(inotify_init1)                                                                                                   \
    X(inotify_rm_watch)                                                                                                \
    X(ioctl)                                                                                                           \
    X(kcmp)                                                                                                            \
    X(kill)                                                                                                            \
    X(listen)                                                                                                          \
    X(lstat)                                                                                                           \
    X(mkdirat)                                                                                                         \
    X(mkdir)                                                                                                           \
    X(open)                                                                                                            \
    X(openat)                                                                                                          \
    X(opendir)                                                                                                         \
    X(pidfd_open)                                                                                                      \
    X(pidfd_send_signal)                                                                                               \
    X(pipe2)                                                                                                           \
    X(poll)                                                                                                            \
    X(pread)                                                                                                           \
    X(ppoll)                                                                                                           \
    X(prctl)                                                                                                           \
    X(pthread_create)                                                                                                  \
    X(pthread_sigmask)                                                                                                 \
    X(read)                                                                                                            \
    X(readdir)                                                                                                         \
    X(readlink)                                                                                                        \
    X(recv)                                                                                                            \
    X(recvfrom)                                                                                                        \
    X(recvmsg)                                                                                                         \
    X(send)                                                                                                            \
    X(sendmsg)                                                                                                         \
    X(sendto)                                                                                                          \
    X(setrlimit)                                                                                                       \
    X(setpgid)                                                                                                         \
    X(setsid)                                                                                                          \
    X(setsockopt)                                                                                                      \
    X(shutdown)                                                                                                        \
    X(sigaction)                                                                                                       \
    X(signalfd)                                                                                                        \
    X(sigprocmask)                                                                                                     \
    X(sigqueue)                                                                                                        \
    X(sigtimedwait)                                                                                                    \
    X(sigwaitinfo)                                                                                                     \
    X(socket)                                                                                                          \
    X(socketpair)                                                                                                      \
    X(stat)                                                                                                            \
    X(statfs)                                                                                                          \
    X(statvfs)                                                                                                         \
    X(sysconf)                                                                                                         \
    X(timerfd_create)                                                                                                  \
    X(timerfd_gettime)                                                                                                 \
    X(timerfd_settime)                                                                                                 \
    X(unlinkat)                                                                                                        \
    X(waitid)                                                                                                          \
    X(waitpid)                                                                                                         \
    X(write)

/// One enumerator per wrapped call, spelled as the call.
enum class Call : unsigned {
#define VELK_SYS_ENUM(name) name,
    VELK_SYS_CALLS(VELK_SYS_ENUM)
#undef VELK_SYS_ENUM
        count
};

/// The call's name ("bind"), "" for a value outside the list.
inline const char* callName(Call call) {
    static const char* const names[] = {
#define VELK_SYS_NAME(name) #name,
        VELK_SYS_CALLS(VELK_SYS_NAME)
#undef VELK_SYS_NAME
    };
    auto index = static_cast<size_t>(call);
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "";
}

#undef VELK_SYS_CALLS

namespace detail {

/// What the seam holds for one call: how many of the next calls fail, with
/// which errno, or how many bytes a read or write moves at most.
struct FaultSlot {
    std::atomic<int> remaining{0};
    std::atomic<int> error{0};
    std::atomic<size_t> limit{0};
};

// Set while any slot is loaded: the only thing an unused seam costs a call.
inline std::atomic<bool> faultsArmed{false};
inline FaultSlot faultSlots[static_cast<size_t>(Call::count)];

/// Takes one planned fault of call, if any: true with err (a failure) or
/// with limit set (a short transfer, err 0).
inline bool takeFault(Call call, int& err, size_t& limit) {
    FaultSlot& slot = faultSlots[static_cast<size_t>(call)];
    int left = slot.remaining.load(std::memory_order_acquire);
    while (left > 0) {
        if (slot.remaining.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            err = slot.error.load(std::memory_order_relaxed);
            limit = slot.limit.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

/// The seam's check for a call whose failure is -1 with errno: true (errno set)
/// when this call is to fail.
inline bool failsNow(Call call) {
    if (!faultsArmed.load(std::memory_order_relaxed)) {
        return false;
    }
    int err = 0;
    size_t limit = 0;
    if (takeFault(call, err, limit) && err != 0) {
        errno = err;
        return true;
    }
    return false;
}

/// The seam's check for a call that reports its failure as a return code
/// (pthread, getaddrinfo): the code, 0 when the call is to run.
inline int failCode(Call call) {
    if (!faultsArmed.load(std::memory_order_relaxed)) {
        return 0;
    }
    int err = 0;
    size_t limit = 0;
    return takeFault(call, err, limit) ? err : 0;
}

/// The seam's check for a call that moves size bytes: -1 (errno set) when it
/// is to fail, otherwise the size it may move (cut when a short transfer is planned).
inline ssize_t transferSize(Call call, size_t size) {
    if (!faultsArmed.load(std::memory_order_relaxed)) {
        return static_cast<ssize_t>(size);
    }
    int err = 0;
    size_t limit = 0;
    if (!takeFault(call, err, limit)) {
        return static_cast<ssize_t>(size);
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(limit < size ? limit : size);
}

} // namespace detail

/// The test seam: plans failures of wrapped calls, process-wide.
///
/// `Faults::inject(Call::bind, EADDRINUSE)` makes the next bind fail with
/// EADDRINUSE, without entering the kernel; `Faults::shorten(Call::read, 3)`
/// makes the next read move at most 3 bytes. clear() forgets every plan.
/// Meant for tests; a plan is taken by whichever thread makes the call first.
/// \ingroup foundation
class Faults {
public:
    /// The next times calls fail with err (not 0).
    static void inject(Call call, int err, int times = 1) { plan(call, err, 0, times); }

    /// The next times reads or writes (read, write, recv, recvfrom, send,
    /// sendto) move at most bytes.
    static void shorten(Call call, size_t bytes, int times = 1) { plan(call, 0, bytes, times); }

    /// How many planned faults of call are still to be taken.
    static int pending(Call call) {
        return detail::faultSlots[static_cast<size_t>(call)].remaining.load(std::memory_order_acquire);
    }

    /// Forgets every plan.
    static void clear() {
        detail::faultsArmed.store(false, std::memory_order_relaxed);
        for (auto& slot : detail::faultSlots) {
            slot.remaining.store(0, std::memory_order_release);
        }
    }

private:
    static void plan(Call call, int err, size_t bytes, int times) {
        if (static_cast<size_t>(call) >= static_cast<size_t>(Call::count) || times < 0) {
            return;
        }
        detail::FaultSlot& slot = detail::faultSlots[static_cast<size_t>(call)];
        slot.error.store(err, std::memory_order_relaxed);
        slot.limit.store(bytes, std::memory_order_relaxed);
        slot.remaining.store(times, std::memory_order_release);
        detail::faultsArmed.store(true, std::memory_order_relaxed);
    }
};

// ---------------------------------------------------------------------------
// Descriptors and files

/// open() as the C library has it, behind the fault seam.
inline int open(const char* path, int flags, mode_t mode = 0) {
    return detail::failsNow(Call::open) ? -1 : ::open(path, flags, mode);
}
/// openat() as the C library has it, behind the fault seam.
inline int openat(int dirfd, const char* path, int flags, mode_t mode = 0) {
    return detail::failsNow(Call::openat) ? -1 : ::openat(dirfd, path, flags, mode);
}
/// close() as the C library has it, behind the fault seam.
inline int close(int fd) { return detail::failsNow(Call::close) ? -1 : ::close(fd); }
/// read() as the C library has it, behind the fault seam.
inline ssize_t read(int fd, void* buffer, size_t size) {
    ssize_t allowed = detail::transferSize(Call::read, size);
    return allowed < 0 ? -1 : ::read(fd, buffer, static_cast<size_t>(allowed));
}
/// write() as the C library has it, behind the fault seam.
inline ssize_t write(int fd, const void* buffer, size_t size) {
    ssize_t allowed = detail::transferSize(Call::write, size);
    return allowed < 0 ? -1 : ::write(fd, buffer, static_cast<size_t>(allowed));
}
/// dup() as the C library has it, behind the fault seam.
inline int dup(int fd) { return detail::failsNow(Call::dup) ? -1 : ::dup(fd); }
/// dup2() as the C library has it, behind the fault seam.
inline int dup2(int fd, int target) { return detail::failsNow(Call::dup2) ? -1 : ::dup2(fd, target); }
/// close_range(2): closes first..last; -1 with ENOSYS where the kernel has none.
inline int close_range(unsigned first, unsigned last, int flags) {
    if (detail::failsNow(Call::close_range)) {
        return -1;
    }
#ifdef SYS_close_range
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
#else
    (void)first, (void)last, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}
/// pipe2() as the C library has it, behind the fault seam.
inline int pipe2(int fds[2], int flags) { return detail::failsNow(Call::pipe2) ? -1 : ::pipe2(fds, flags); }
/// fcntl() as the C library has it, behind the fault seam.
inline int fcntl(int fd, int command) { return detail::failsNow(Call::fcntl) ? -1 : ::fcntl(fd, command); }
/// fcntl() as the C library has it, behind the fault seam.
inline int fcntl(int fd, int command, long arg) {
    return detail::failsNow(Call::fcntl) ? -1 : ::fcntl(fd, command, arg);
}
/// ioctl() as the C library has it, behind the fault seam.
inline int ioctl(int fd, unsigned long request, void* arg) {
    return detail::failsNow(Call::ioctl) ? -1 : ::ioctl(fd, request, arg);
}
/// ftruncate() as the C library has it, behind the fault seam.
inline int ftruncate(int fd, off_t length) { return detail::failsNow(Call::ftruncate) ? -1 : ::ftruncate(fd, length); }
/// fstat() as the C library has it, behind the fault seam.
inline int fstat(int fd, struct stat* st) { return detail::failsNow(Call::fstat) ? -1 : ::fstat(fd, st); }
/// stat() as the C library has it, behind the fault seam.
inline int stat(const char* path, struct stat* st) { return detail::failsNow(Call::stat) ? -1 : ::stat(path, st); }
/// lstat() as the C library has it, behind the fault seam.
inline int lstat(const char* path, struct stat* st) { return detail::failsNow(Call::lstat) ? -1 : ::lstat(path, st); }
/// statfs() as the C library has it, behind the fault seam.
inline int statfs(const char* path, struct statfs* st) {
    return detail::failsNow(Call::statfs) ? -1 : ::statfs(path, st);
}
/// statvfs() as the C library has it, behind the fault seam.
inline int statvfs(const char* path, struct statvfs* st) {
    return detail::failsNow(Call::statvfs) ? -1 : ::statvfs(path, st);
}
/// mkdir() as the C library has it, behind the fault seam.
inline int mkdir(const char* path, mode_t mode) { return detail::failsNow(Call::mkdir) ? -1 : ::mkdir(path, mode); }
/// pread() as the C library has it, behind the fault seam.
inline ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    ssize_t allowed = detail::transferSize(Call::pread, size);
    return allowed < 0 ? -1 : ::pread(fd, buffer, static_cast<size_t>(allowed), offset);
}
/// fstatfs() as the C library has it, behind the fault seam.
inline int fstatfs(int fd, struct statfs* st) { return detail::failsNow(Call::fstatfs) ? -1 : ::fstatfs(fd, st); }
/// mkdirat() as the C library has it, behind the fault seam.
inline int mkdirat(int dirfd, const char* path, mode_t mode) {
    return detail::failsNow(Call::mkdirat) ? -1 : ::mkdirat(dirfd, path, mode);
}
/// unlinkat() as the C library has it, behind the fault seam.
inline int unlinkat(int dirfd, const char* path, int flags) {
    return detail::failsNow(Call::unlinkat) ? -1 : ::unlinkat(dirfd, path, flags);
}
/// readlink() as the C library has it, behind the fault seam.
inline ssize_t readlink(const char* path, char* buffer, size_t size) {
    return detail::failsNow(Call::readlink) ? -1 : ::readlink(path, buffer, size);
}
/// opendir() as the C library has it, behind the fault seam.
inline DIR* opendir(const char* path) { return detail::failsNow(Call::opendir) ? nullptr : ::opendir(path); }
/// readdir() as the C library has it, behind the fault seam (nullptr with
/// errno set; nullptr with errno kept at the end of the folder).
inline struct dirent* readdir(DIR* dir) { return detail::failsNow(Call::readdir) ? nullptr : ::readdir(dir); }
/// closedir() as the C library has it, behind the fault seam (the stream is
/// closed even when it fails).
inline int closedir(DIR* dir) {
    if (detail::failsNow(Call::closedir)) {
        ::closedir(dir);
        return -1;
    }
    return ::closedir(dir);
}
/// getrlimit() as the C library has it, behind the fault seam.
inline int getrlimit(int resource, struct rlimit* limit) {
    return detail::failsNow(Call::getrlimit) ? -1 : ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
/// setrlimit() as the C library has it, behind the fault seam.
inline int setrlimit(int resource, const struct rlimit* limit) {
    return detail::failsNow(Call::setrlimit) ? -1 : ::setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
/// sysconf() as the C library has it, behind the fault seam.
inline long sysconf(int name) { return detail::failsNow(Call::sysconf) ? -1 : ::sysconf(name); }

// ---------------------------------------------------------------------------
// Sockets

/// socket() as the C library has it, behind the fault seam.
inline int socket(int domain, int type, int protocol) {
    return detail::failsNow(Call::socket) ? -1 : ::socket(domain, type, protocol);
}
/// bind() as the C library has it, behind the fault seam.
inline int bind(int fd, const sockaddr* address, socklen_t size) {
    return detail::failsNow(Call::bind) ? -1 : ::bind(fd, address, size);
}
/// listen() as the C library has it, behind the fault seam.
inline int listen(int fd, int backlog) { return detail::failsNow(Call::listen) ? -1 : ::listen(fd, backlog); }
/// accept4() as the C library has it, behind the fault seam.
inline int accept4(int fd, sockaddr* address, socklen_t* size, int flags) {
    return detail::failsNow(Call::accept4) ? -1 : ::accept4(fd, address, size, flags);
}
/// socketpair() as the C library has it, behind the fault seam.
inline int socketpair(int domain, int type, int protocol, int fds[2]) {
    return detail::failsNow(Call::socketpair) ? -1 : ::socketpair(domain, type, protocol, fds);
}
/// connect() as the C library has it, behind the fault seam.
inline int connect(int fd, const sockaddr* address, socklen_t size) {
    return detail::failsNow(Call::connect) ? -1 : ::connect(fd, address, size);
}
/// shutdown() as the C library has it, behind the fault seam.
inline int shutdown(int fd, int how) { return detail::failsNow(Call::shutdown) ? -1 : ::shutdown(fd, how); }
/// setsockopt() as the C library has it, behind the fault seam.
inline int setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
    return detail::failsNow(Call::setsockopt) ? -1 : ::setsockopt(fd, level, name, value, size);
}
/// getsockopt() as the C library has it, behind the fault seam.
inline int getsockopt(int fd, int level, int name, void* value, socklen_t* size) {
    return detail::failsNow(Call::getsockopt) ? -1 : ::getsockopt(fd, level, name, value, size);
}
/// getsockname() as the C library has it, behind the fault seam.
inline int getsockname(int fd, sockaddr* address, socklen_t* size) {
    return detail::failsNow(Call::getsockname) ? -1 : ::getsockname(fd, address, size);
}
/// recv() as the C library has it, behind the fault seam.
inline ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    ssize_t allowed = detail::transferSize(Call::recv, size);
    return allowed < 0 ? -1 : ::recv(fd, buffer, static_cast<size_t>(allowed), flags);
}
/// recvfrom() as the C library has it, behind the fault seam.
inline ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, sockaddr* from, socklen_t* fromSize) {
    ssize_t allowed = detail::transferSize(Call::recvfrom, size);
    return allowed < 0 ? -1 : ::recvfrom(fd, buffer, static_cast<size_t>(allowed), flags, from, fromSize);
}
/// recvmsg() as the C library has it, behind the fault seam.
inline ssize_t recvmsg(int fd, msghdr* message, int flags) {
    return detail::failsNow(Call::recvmsg) ? -1 : ::recvmsg(fd, message, flags);
}
/// send() as the C library has it, behind the fault seam.
inline ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    ssize_t allowed = detail::transferSize(Call::send, size);
    return allowed < 0 ? -1 : ::send(fd, buffer, static_cast<size_t>(allowed), flags);
}
/// sendto() as the C library has it, behind the fault seam.
inline ssize_t sendto(int fd, const void* buffer, size_t size, int flags, const sockaddr* to, socklen_t toSize) {
    ssize_t allowed = detail::transferSize(Call::sendto, size);
    return allowed < 0 ? -1 : ::sendto(fd, buffer, static_cast<size_t>(allowed), flags, to, toSize);
}
/// sendmsg() as the C library has it, behind the fault seam.
inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    return detail::failsNow(Call::sendmsg) ? -1 : ::sendmsg(fd, message, flags);
}
/// getaddrinfo(3): 0 or its EAI_* code (EAI_SYSTEM with errno).
inline int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    int code = detail::failCode(Call::getaddrinfo);
    return code != 0 ? code : ::getaddrinfo(node, service, hints, result);
}
/// getnameinfo(3): 0 or its EAI_* code.
inline int getnameinfo(const sockaddr* address, socklen_t size, char* host, socklen_t hostSize, char* service,
                       socklen_t serviceSize, int flags) {
    int code = detail::failCode(Call::getnameinfo);
    return code != 0 ? code : ::getnameinfo(address, size, host, hostSize, service, serviceSize, flags);
}
/// getifaddrs() as the C library has it, behind the fault seam.
inline int getifaddrs(ifaddrs** list) { return detail::failsNow(Call::getifaddrs) ? -1 : ::getifaddrs(list); }

// ---------------------------------------------------------------------------
// Waiting and event descriptors

/// poll() as the C library has it, behind the fault seam.
inline int poll(pollfd* fds, nfds_t count, int timeout) {
    return detail::failsNow(Call::poll) ? -1 : ::poll(fds, count, timeout);
}
/// ppoll() as the C library has it, behind the fault seam.
inline int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    return detail::failsNow(Call::ppoll) ? -1 : ::ppoll(fds, count, timeout, mask);
}
/// epoll_create1() as the C library has it, behind the fault seam.
inline int epoll_create1(int flags) { return detail::failsNow(Call::epoll_create1) ? -1 : ::epoll_create1(flags); }
/// epoll_ctl() as the C library has it, behind the fault seam.
inline int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    return detail::failsNow(Call::epoll_ctl) ? -1 : ::epoll_ctl(epfd, op, fd, event);
}
/// epoll_wait() as the C library has it, behind the fault seam.
inline int epoll_wait(int epfd, epoll_event* events, int count, int timeout) {
    return detail::failsNow(Call::epoll_wait) ? -1 : ::epoll_wait(epfd, events, count, timeout);
}
/// eventfd() as the C library has it, behind the fault seam.
inline int eventfd(unsigned initial, int flags) {
    return detail::failsNow(Call::eventfd) ? -1 : ::eventfd(initial, flags);
}
/// signalfd() as the C library has it, behind the fault seam.
inline int signalfd(int fd, const sigset_t* mask, int flags) {
    return detail::failsNow(Call::signalfd) ? -1 : ::signalfd(fd, mask, flags);
}
/// timerfd_create() as the C library has it, behind the fault seam.
inline int timerfd_create(clockid_t clock, int flags) {
    return detail::failsNow(Call::timerfd_create) ? -1 : ::timerfd_create(clock, flags);
}
/// timerfd_settime() as the C library has it, behind the fault seam.
inline int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
    return detail::failsNow(Call::timerfd_settime) ? -1 : ::timerfd_settime(fd, flags, value, old);
}
/// timerfd_gettime() as the C library has it, behind the fault seam.
inline int timerfd_gettime(int fd, itimerspec* value) {
    return detail::failsNow(Call::timerfd_gettime) ? -1 : ::timerfd_gettime(fd, value);
}
/// clock_gettime() as the C library has it, behind the fault seam.
inline int clock_gettime(clockid_t clock, timespec* now) {
    return detail::failsNow(Call::clock_gettime) ? -1 : ::clock_gettime(clock, now);
}
/// clock_nanosleep() returns its error (it leaves errno alone), so the seam's
/// errno comes back as the result.
inline int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) {
    int planned = detail::failCode(Call::clock_nanosleep);
    return planned != 0 ? planned : ::clock_nanosleep(clock, flags, request, remain);
}
/// prctl() with one argument (the others 0), behind the fault seam.
inline int prctl(int option, unsigned long arg) {
    return detail::failsNow(Call::prctl) ? -1 : ::prctl(option, arg, 0UL, 0UL, 0UL);
}

// ---------------------------------------------------------------------------
// File-system notification

/// inotify_init1() as the C library has it, behind the fault seam.
inline int inotify_init1(int flags) { return detail::failsNow(Call::inotify_init1) ? -1 : ::inotify_init1(flags); }
/// inotify_add_watch() as the C library has it, behind the fault seam.
inline int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    return detail::failsNow(Call::inotify_add_watch) ? -1 : ::inotify_add_watch(fd, path, mask);
}
/// inotify_rm_watch() as the C library has it, behind the fault seam.
inline int inotify_rm_watch(int fd, int watch) {
    return detail::failsNow(Call::inotify_rm_watch) ? -1 : ::inotify_rm_watch(fd, watch);
}
/// fanotify_init() as the C library has it, behind the fault seam.
inline int fanotify_init(unsigned flags, unsigned eventFlags) {
    return detail::failsNow(Call::fanotify_init) ? -1 : ::fanotify_init(flags, eventFlags);
}
/// fanotify_mark() as the C library has it, behind the fault seam.
inline int fanotify_mark(int fd, unsigned flags, uint64_t mask, int dirfd, const char* path) {
    return detail::failsNow(Call::fanotify_mark) ? -1 : ::fanotify_mark(fd, flags, mask, dirfd, path);
}

// ---------------------------------------------------------------------------
// Signals and threads

/// sigaction() as the C library has it, behind the fault seam.
inline int sigaction(int signo, const struct sigaction* action, struct sigaction* old) {
    return detail::failsNow(Call::sigaction) ? -1 : ::sigaction(signo, action, old);
}
/// sigprocmask() as the C library has it, behind the fault seam.
inline int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    return detail::failsNow(Call::sigprocmask) ? -1 : ::sigprocmask(how, set, old);
}
/// sigqueue() as the C library has it, behind the fault seam.
inline int sigqueue(pid_t pid, int signo, const sigval value) {
    return detail::failsNow(Call::sigqueue) ? -1 : ::sigqueue(pid, signo, value);
}
/// sigwaitinfo() as the C library has it, behind the fault seam.
inline int sigwaitinfo(const sigset_t* set, siginfo_t* info) {
    return detail::failsNow(Call::sigwaitinfo) ? -1 : ::sigwaitinfo(set, info);
}
/// sigtimedwait() as the C library has it, behind the fault seam.
inline int sigtimedwait(const sigset_t* set, siginfo_t* info, const timespec* timeout) {
    return detail::failsNow(Call::sigtimedwait) ? -1 : ::sigtimedwait(set, info, timeout);
}
/// fork() as the C library has it, behind the fault seam.
inline pid_t fork() { return detail::failsNow(Call::fork) ? -1 : ::fork(); }
/// execvp() as the C library has it, behind the fault seam (returns only on failure).
inline int execvp(const char* file, char* const argv[]) {
    return detail::failsNow(Call::execvp) ? -1 : ::execvp(file, argv);
}
/// waitpid() as the C library has it, behind the fault seam.
inline pid_t waitpid(pid_t pid, int* status, int options) {
    return detail::failsNow(Call::waitpid) ? -1 : ::waitpid(pid, status, options);
}
/// pidfd_open(2): a descriptor that turns readable when pid ends; -1 with
/// ENOSYS where the kernel has none.
inline int pidfd_open(pid_t pid, unsigned flags) {
    if (detail::failsNow(Call::pidfd_open)) {
        return -1;
    }
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
#else
    (void)pid, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}
/// pidfd_send_signal(2): sig to the process (or, with flags, the group) a
/// pidfd names; -1 with ENOSYS where the kernel has none.
inline int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
    if (detail::failsNow(Call::pidfd_send_signal)) {
        return -1;
    }
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
#else
    (void)pidfd, (void)sig, (void)info, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}
/// clone3(2) without a stack of its own (it returns twice, as fork does);
/// -1 with ENOSYS where the kernel has none.
inline long clone3(void* args, size_t size) {
    if (detail::failsNow(Call::clone3)) {
        return -1;
    }
#ifdef SYS_clone3
    return ::syscall(SYS_clone3, args, size);
#else
    (void)args, (void)size;
    errno = ENOSYS;
    return -1;
#endif
}
/// waitid() as the C library has it, behind the fault seam.
inline int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    return detail::failsNow(Call::waitid) ? -1 : ::waitid(type, id, info, options);
}
/// execvpe() as the C library has it, behind the fault seam (returns only on failure).
inline int execvpe(const char* file, char* const argv[], char* const envp[]) {
    return detail::failsNow(Call::execvpe) ? -1 : ::execvpe(file, argv, envp);
}
/// setpgid() as the C library has it, behind the fault seam.
inline int setpgid(pid_t pid, pid_t group) { return detail::failsNow(Call::setpgid) ? -1 : ::setpgid(pid, group); }
/// setsid() as the C library has it, behind the fault seam.
inline pid_t setsid() { return detail::failsNow(Call::setsid) ? -1 : ::setsid(); }
/// chdir() as the C library has it, behind the fault seam.
inline int chdir(const char* path) { return detail::failsNow(Call::chdir) ? -1 : ::chdir(path); }
/// kcmp(2), which the C library does not wrap, behind the fault seam.
inline long kcmp(pid_t pid1, pid_t pid2, int type, unsigned long index1, void* index2) {
    return detail::failsNow(Call::kcmp) ? -1 : ::syscall(SYS_kcmp, pid1, pid2, type, index1, index2);
}
/// getpid() as the C library has it (it cannot fail; the seam may make it
/// return -1 with the errno planned).
inline pid_t getpid() { return detail::failsNow(Call::getpid) ? -1 : ::getpid(); }
/// futex(2) on a 32-bit word: the system result, -1 with errno.
inline long futex(uint32_t* word, int operation, uint32_t value, const timespec* timeout) {
    return detail::failsNow(Call::futex) ? -1 : ::syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}
/// kill() as the C library has it, behind the fault seam.
inline int kill(pid_t pid, int signo) { return detail::failsNow(Call::kill) ? -1 : ::kill(pid, signo); }
/// pthread_sigmask(3): 0 or the error number (errno is not set).
inline int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    int code = detail::failCode(Call::pthread_sigmask);
    return code != 0 ? code : ::pthread_sigmask(how, set, old);
}
/// pthread_create(3): 0 or the error number (errno is not set).
inline int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    int code = detail::failCode(Call::pthread_create);
    return code != 0 ? code : ::pthread_create(thread, attr, start, arg);
}

} // namespace VELK::sys
