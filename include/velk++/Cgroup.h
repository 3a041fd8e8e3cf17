// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>
#include <velk++/tool/ParseNumber.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <string>
#include <string_view>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VELK {

/// A handle on one control group of the cgroup v2 hierarchy: its processes,
/// freezing, killing, children and removal.
///
/// A group is named by its folder under the v2 mount. That mount is found by
/// its file-system type (`cgroup2`) in /proc/self/mountinfo, never by a fixed
/// path: a hybrid machine mounts it at /sys/fs/cgroup/unified beside the v1
/// controllers, a pure v2 machine at /sys/fs/cgroup. On a hybrid hierarchy
/// the v2 side may carry few controllers (memory.events, say, may be
/// missing) while cgroup.events, cgroup.freeze, cgroup.kill, cgroup.procs and
/// the pressure files are there.
///
/// \code
/// VELK::Cgroup job = VELK::Cgroup::root().create("job-42");
/// job.moveIn(pid);         // the process and every child it makes from now on
/// job.freeze(true);        // stops them all; freeze(false) lets them go on
/// job.kill();              // SIGKILL to every process of the group, at once
/// // ... once job.processes() is empty:
/// job.remove();
/// \endcode
///
/// The group's folder is opened once, when the handle is made, and checked
/// to be a cgroup v2 folder; every file of the group is opened relative to
/// that descriptor without following a symbolic link, so a path swapped
/// underneath later cannot redirect a write to another file.
///
/// Ownership: owns the folder's descriptor (close-on-exec); not the group,
/// which outlives the handle unless remove() is called. Movable, not
/// copyable. Errors: every failure throws Exception keeping errno, with the
/// group's path in the message: a path outside the v2 mount ("Not a cgroup
/// v2 group: PATH"), a bad child name, a pid the kernel refuses (ESRCH), a
/// group that is not empty on remove() (EBUSY). Thread-safety: one handle is
/// used by one thread at a time; the kernel orders concurrent writes.
/// \ingroup threads
class Cgroup : public CommonObject {
public:
    /// The group at path (absolute, or relative to the working folder).
    /// Throws when it cannot be opened or is not a cgroup v2 folder.
    explicit Cgroup(const std::string& path) : where(path) {
        int fd = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to open the group %s: %s", path.c_str(), sys::errorText(saved));
        }
        folder.setFD(fd);
        checkKind(folder.getFD(), path);
    }

    /// Takes the handle of other, which is left without a folder.
    Cgroup(Cgroup&&) noexcept = default;
    /// Closes the folder held, then takes the handle of other.
    Cgroup& operator=(Cgroup&&) noexcept = default;

    /// The root group of the v2 hierarchy. Throws ENOENT when there is no
    /// cgroup2 mount.
    static Cgroup root() { return Cgroup(mountPoint()); }

    /// Where the v2 hierarchy is mounted. Throws ENOENT when it is not.
    static std::string mountPoint() {
        std::string table = readWhole("/proc/self/mountinfo");
        std::string found = findMount(table);
        if (found.empty()) {
            sys::reject(ENOENT, VELK_HERE, "No cgroup v2 mount in /proc/self/mountinfo");
        }
        return found;
    }

    /// The mount point of the first cgroup2 file system in a mountinfo text,
    /// octal escapes decoded; "" when there is none. Lines that do not have
    /// the fields of a mount are skipped.
    static std::string findMount(std::string_view table) {
        while (!table.empty()) {
            size_t end = table.find('\n');
            std::string_view line = table.substr(0, end);
            table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
            // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
            std::vector<std::string_view> fields = words(line);
            size_t dash = 6;
            while (dash < fields.size() && fields[dash] != "-") {
                dash++;
            }
            if (dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") {
                continue;
            }
            std::string point;
            if (decodeOctal(fields[4], point)) {
                return point;
            }
        }
        return std::string();
    }

    /// Parses a flat-keyed file ("key value" lines, as cgroup.events and
    /// memory.events are): each pair to visit. False when a line is not a
    /// word, one blank and a whole unsigned number.
    static bool parseKeyed(std::string_view text, const std::function<void(std::string_view, uint64_t)>& visit) {
        while (!text.empty()) {
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            size_t blank = line.find(' ');
            uint64_t value = 0;
            if (blank == 0 || blank == std::string_view::npos || !wholeNumber(line.substr(blank + 1), value)) {
                return false;
            }
            visit(line.substr(0, blank), value);
        }
        return true;
    }

    /// The path the group was opened by.
    const std::string& path() const { return where; }

    /// The group folder's descriptor.
    int getFD() const { return folder.getFD(); }

    /// Makes the child group name and returns a handle on it. The name is a
    /// single folder name: not empty, no '/', not "." or "..". Throws EEXIST
    /// when the child is there already.
    Cgroup create(const std::string& name, mode_t mode = 0755) const {
        checkName(name);
        if (sys::mkdirat(folder.getFD(), name.c_str(), mode) == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to create the group %s/%s: %s", where.c_str(), name.c_str(),
                        sys::errorText(saved));
        }
        return child(name);
    }

    /// A handle on the existing child group name (see create() for names).
    Cgroup child(const std::string& name) const {
        checkName(name);
        int fd = sys::openat(folder.getFD(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string path = where + "/" + name;
        if (fd == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to open the group %s: %s", path.c_str(), sys::errorText(saved));
        }
        return Cgroup(std::move(path), FileDescriptor(fd));
    }

    /// Moves the process pid (with its threads) into the group. Throws
    /// ESRCH when there is no such process.
    void moveIn(pid_t pid) {
        if (pid <= 0) {
            sys::reject(EINVAL, VELK_HERE, "Invalid process id %d for the group %s", static_cast<int>(pid),
                        where.c_str());
        }
        write("cgroup.procs", std::to_string(pid));
    }

    /// The processes in the group now (not in its children).
    std::vector<pid_t> processes() const {
        std::string text = read("cgroup.procs");
        std::vector<pid_t> pids;
        std::string_view rest(text);
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            uint64_t value = 0;
            if (!wholeNumber(rest.substr(0, end), value) || value == 0 || value > INT32_MAX) {
                sys::reject(EPROTO, VELK_HERE, "Malformed cgroup.procs in %s", where.c_str());
            }
            pids.push_back(static_cast<pid_t>(value));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return pids;
    }

    /// True while the group or a descendant holds a process (cgroup.events).
    bool populated() const { return event("populated"); }

    /// True once every process of the group is frozen (cgroup.events).
    bool frozen() const { return event("frozen"); }

    /// Freezes (true) or thaws (false) the group and its descendants. The
    /// kernel freezes asynchronously: frozen() turns true, and a
    /// CgroupWatcher reports it, once every process has stopped.
    void freeze(bool on) { write("cgroup.freeze", on ? "1" : "0"); }

    /// Kills every process of the group and its descendants (SIGKILL, also
    /// to processes forked meanwhile). The group empties soon after, not at
    /// once: wait for populated() false (or the watcher's event) before
    /// remove().
    void kill() { write("cgroup.kill", "1"); }

    /// Removes the (empty, childless) group. The handle stays, naming a
    /// group that is gone. Throws EBUSY while processes or children remain.
    void remove() {
        if (sys::unlinkat(AT_FDCWD, where.c_str(), AT_REMOVEDIR) == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to remove the group %s: %s", where.c_str(), sys::errorText(saved));
        }
    }

    /// The whole text of the group's file name ("cgroup.stat", say).
    std::string read(const std::string& name) const {
        FileDescriptor file(open(name, O_RDONLY));
        std::string text;
        if (!readAll(file.getFD(), text)) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to read %s of %s: %s", name.c_str(), where.c_str(),
                        sys::errorText(saved));
        }
        return text;
    }

    /// Writes text to the group's file name in one write, as the kernel
    /// wants it; a short write is an error.
    void write(const std::string& name, std::string_view text) {
        FileDescriptor file(open(name, O_WRONLY));
        ssize_t put;
        do {
            put = sys::write(file.getFD(), text.data(), text.size());
        } while (put == -1 && errno == EINTR);
        int saved = put == -1 ? errno : 0;
        if (put != static_cast<ssize_t>(text.size())) {
            sys::reject(saved != 0 ? saved : EIO, VELK_HERE, "Failed to write %s of %s: %s", name.c_str(),
                        where.c_str(), saved != 0 ? sys::errorText(saved) : "short write");
        }
        if (file.close() == -1) {
            saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to write %s of %s: %s", name.c_str(), where.c_str(),
                        sys::errorText(saved));
        }
    }

    /// Opens the group's file name relative to the group's folder (no
    /// symbolic link followed, close-on-exec added); the descriptor is the
    /// caller's. Throws naming the file and the group.
    int open(const std::string& name, int flags) const {
        checkName(name);
        int fd = sys::openat(folder.getFD(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to open %s of %s: %s", name.c_str(), where.c_str(),
                        sys::errorText(saved));
        }
        return fd;
    }

    /// True when the group has the file name (a controller's file, say).
    bool has(const std::string& name) const {
        if (!validName(name)) {
            return false;
        }
        FileDescriptor probe(sys::openat(folder.getFD(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        return probe.getFD() != -1;
    }

    /// The whole text of the file at path (a /proc file, say).
    static std::string readWhole(const std::string& path) {
        FileDescriptor file(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::string text;
        if (file.getFD() == -1 || !readAll(file.getFD(), text)) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to read %s: %s", path.c_str(), sys::errorText(saved));
        }
        return text;
    }

    /// Throws EINVAL unless name is one folder name.
    static void checkName(const std::string& name) {
        if (!validName(name)) {
            sys::reject(EINVAL, VELK_HERE, "Invalid group or file name \"%s\"", name.c_str());
        }
    }

private:
    static bool validName(const std::string& name) {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
               name.find('\0') == std::string::npos;
    }

    Cgroup(std::string path, FileDescriptor fd) : where(std::move(path)), folder(std::move(fd)) {}

    static void checkKind(int fd, const std::string& path) {
        struct statfs kind;
        if (sys::fstatfs(fd, &kind) == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to fstatfs the group %s: %s", path.c_str(), sys::errorText(saved));
        }
        if (kind.f_type != CGROUP2_SUPER_MAGIC) {
            sys::reject(EINVAL, VELK_HERE, "Not a cgroup v2 group: %s", path.c_str());
        }
    }

    bool event(const char* key) const {
        std::string text = read("cgroup.events");
        bool found = false;
        uint64_t value = 0;
        bool wellFormed = parseKeyed(text, [&](std::string_view name, uint64_t number) {
            if (name == key) {
                found = true;
                value = number;
            }
        });
        if (!wellFormed || !found) {
            sys::reject(EPROTO, VELK_HERE, "No \"%s\" in cgroup.events of %s", key, where.c_str());
        }
        return value != 0;
    }

    // The blank-separated words of a line.
    static std::vector<std::string_view> words(std::string_view line) {
        std::vector<std::string_view> out;
        size_t at = 0;
        while (at < line.size()) {
            size_t end = line.find(' ', at);
            if (end == std::string_view::npos) {
                end = line.size();
            }
            if (end > at) {
                out.push_back(line.substr(at, end - at));
            }
            at = end + 1;
        }
        return out;
    }

    // Decodes the \NNN escapes mountinfo writes for blank, tab, newline and
    // backslash; false on a broken escape.
    static bool decodeOctal(std::string_view field, std::string& out) {
        out.clear();
        for (size_t i = 0; i < field.size(); i++) {
            if (field[i] != '\\') {
                out += field[i];
                continue;
            }
            if (field.size() - i < 4) {
                return false;
            }
            unsigned value = 0;
            for (size_t k = 1; k <= 3; k++) {
                char digit = field[i + k];
                if (digit < '0' || digit > '7') {
                    return false;
                }
                value = value * 8 + static_cast<unsigned>(digit - '0');
            }
            if (value > 0xff || value == 0) {
                return false;
            }
            out += static_cast<char>(value);
            i += 3;
        }
        return !out.empty();
    }

    // Digits only, and in range.
    static bool wholeNumber(std::string_view text, uint64_t& value) {
        if (text.empty() || text.size() > 20) {
            return false;
        }
        std::string copy(text);
        return tool::parseNumber(copy.c_str(), value);
    }

    // Reads to the end; false with errno on a failed read.
    static bool readAll(int fd, std::string& text) {
        char chunk[4096];
        for (;;) {
            ssize_t got = sys::read(fd, chunk, sizeof(chunk));
            if (got == -1 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return got == 0;
            }
            text.append(chunk, static_cast<size_t>(got));
        }
    }

    std::string where;
    FileDescriptor folder;
};

} // namespace VELK
