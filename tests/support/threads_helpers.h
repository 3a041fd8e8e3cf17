// SPDX-License-Identifier: MIT
#pragma once

// Helpers of the thread, signal, timer and watcher tests.

#include "velk_gtest.h"

#include <velk++/Exception.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velkthreads {

using velktest::messageOf;

// "Exception: <header> (<line>) <function>: <text>" for the given header and function.
inline std::string located(const std::string& header, const std::string& function, const std::string& text) {
    return "^Exception: include/velk\\+\\+/" + header + "\\.h \\([0-9]+\\) " + function + ": " + text + "$";
}

// POSIX extended pattern search (std::regex trips false warnings of g++ 12 under the sanitizers).
inline bool matches(const std::string& text, const std::string& pattern) {
    regex_t compiled;
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return found;
}

// Lines handed over from another thread, with a bounded wait for them.
class Lines {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    }

    // Waits at most timeout for a line that satisfies the predicate.
    bool waitFor(const std::function<bool(const std::string&)>& found,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const std::string& line : lines) {
                if (found(line)) {
                    return true;
                }
            }
            return false;
        });
    }

    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return lines.size() >= count; });
    }

    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

    std::string joined() {
        std::string text;
        for (const std::string& line : all()) {
            text += line + "\n";
        }
        return text;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// Waits (at most timeout) until every other thread of the process sleeps in
// the kernel (state S in /proc/self/task/*/stat): a loop is then blocked in
// its wait, not on its way to it.
inline bool othersAsleep(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string self = std::to_string(gettid());
    do {
        bool asleep = true;
        DIR* tasks = opendir("/proc/self/task");
        while (tasks != nullptr) {
            dirent* entry = readdir(tasks);
            if (entry == nullptr) {
                break;
            }
            std::string tid = entry->d_name;
            if (tid == "." || tid == ".." || tid == self) {
                continue;
            }
            std::ifstream stat("/proc/self/task/" + tid + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            size_t close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'S') {
                asleep = false;
            }
        }
        if (tasks != nullptr) {
            closedir(tasks);
        }
        if (asleep) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace velkthreads
