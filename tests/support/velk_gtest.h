// SPDX-License-Identifier: MIT
#pragma once

// Small helpers shared by the unit tests.

#include <gtest/gtest.h>

#include <velk++/Exception.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace velktest {

#define VELK_SKIP_UNLESS_ROOT()                                                                                        \
    do {                                                                                                               \
        if (geteuid() != 0) {                                                                                          \
            GTEST_SKIP() << "needs root (namespaces, fanotify or kernel changes)";                                     \
        }                                                                                                              \
    } while (0)

// Two ends of a pipe or socket pair, closed with the object.
struct Ends {
    int read = -1;
    int write = -1;
    Ends() = default;
    Ends(const Ends&) = delete;
    Ends& operator=(const Ends&) = delete;
    ~Ends() {
        closeRead();
        if (write >= 0) {
            ::close(write);
        }
    }
    void closeRead() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
};

// Pattern of the location part of a located message.
inline const char* const LOCATION = "include/velk\\+\\+/(netlink/)?[A-Za-z0-9_]+\\.h \\([0-9]+\\) [A-Za-z0-9_]+: ";

// Captures what the current process writes on standard output meanwhile.
class CapturedStdout {
public:
    CapturedStdout() {
        fflush(stdout);
        char name[] = "/tmp/velk-stdout-XXXXXX";
        fd = mkstemp(name);
        unlink(name);
        saved = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    ~CapturedStdout() { restore(); }

    std::string text() {
        restore();
        std::string all;
        char chunk[4096];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;) {
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }

private:
    void restore() {
        if (saved >= 0) {
            fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
            saved = -1;
        }
    }
    int fd = -1;
    int saved = -1;
};

// The text of the Exception that fn throws, or a marker when it throws none.
inline std::string messageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (VELK::Exception& e) {
        return e.toString();
    }
    return "(nothing thrown)";
}

struct ChildResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
};

// Runs fn in a forked child whose descriptor fd (standard output by
// default) is captured; useful where fn changes process-wide state such as
// the orientation of stdout. The child leaves through _exit(0) after fn
// unless fn leaves itself (exit(0) runs the atexit handlers).
inline ChildResult runInChild(const std::function<void()>& fn, int fd = STDOUT_FILENO) {
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        return {};
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], fd);
        close(pipefd[1]);
        fn();
        fflush(stdout);
        _exit(0);
    }
    close(pipefd[1]);
    ChildResult result;
    char chunk[4096];
    for (ssize_t n; (n = read(pipefd[0], chunk, sizeof(chunk))) > 0;) {
        result.out.append(chunk, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A temporary folder removed with its contents.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/velk-test-XXXXXX";
        char* made = mkdtemp(name);
        dir = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

} // namespace velktest
