// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/GenericNetlinkClient.h>
#include <velk++/netlink/GenericNetlinkMonitor.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <linux/taskstats.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace VELK {

/// What the kernel accounted for one task or thread group.
///
///   TASKSTATS_TYPE_AGGR_PID | AGGR_TGID nest
///     [ TASKSTATS_TYPE_PID | TGID (u32) ]
///     [ TASKSTATS_TYPE_STATS: struct taskstats, version first, fields only added at its end ]
///
/// The struct is read by its published layout: each field is taken only
/// when the bytes the kernel gave reach its end (an older kernel's shorter
/// struct leaves the newer fields 0; a newer kernel's longer one is read as
/// far as this layout knows). A plain value.
/// \ingroup netlink
struct TaskStatsRecord {
    uint32_t pid = 0;                 ///< the task (or group leader) it counts
    bool group = false;               ///< true for a whole thread group (TGID)
    uint16_t version = 0;             ///< the struct's version as the kernel gave it
    size_t size = 0;                  ///< the struct's bytes as the kernel gave them
    std::string command;              ///< the command name (ac_comm)
    uint32_t exitCode = 0;            ///< ac_exitcode
    uint32_t uid = 0;                 ///< ac_uid
    uint32_t gid = 0;                 ///< ac_gid
    uint32_t ppid = 0;                ///< ac_ppid
    uint64_t elapsedUs = 0;           ///< ac_etime: real time since start
    uint64_t userUs = 0;              ///< ac_utime: user CPU time
    uint64_t systemUs = 0;            ///< ac_stime: system CPU time
    uint64_t minorFaults = 0;         ///< ac_minflt
    uint64_t majorFaults = 0;         ///< ac_majflt
    uint64_t voluntarySwitches = 0;   ///< nvcsw
    uint64_t involuntarySwitches = 0; ///< nivcsw
    uint64_t readChars = 0;           ///< read_char: bytes read by read calls
    uint64_t writeChars = 0;          ///< write_char: bytes written by write calls
    uint64_t readBytes = 0;           ///< read_bytes: bytes read from storage
    uint64_t writeBytes = 0;          ///< write_bytes: bytes written to storage
    uint64_t hiwaterRssKb = 0;        ///< hiwater_rss: high-water RSS
    uint64_t hiwaterVmKb = 0;         ///< hiwater_vm: high-water virtual memory
    uint64_t cpuDelayNs = 0;          ///< cpu_delay_total: waiting for a CPU
    uint64_t blockIoDelayNs = 0;      ///< blkio_delay_total: waiting for block I/O
    uint64_t swapInDelayNs = 0;       ///< swapin_delay_total
    uint64_t freePagesDelayNs = 0;    ///< freepages_delay_total: memory reclaim
    uint64_t thrashingDelayNs = 0;    ///< thrashing_delay_total

    /// The record in one AGGR_PID or AGGR_TGID nest (of type, payload bytes).
    static TaskStatsRecord fromNest(uint16_t type, const char* payload, size_t length) {
        NetlinkAttributeTable inner(innerPolicy(), payload, length);
        TaskStatsRecord record;
        record.group = type == TASKSTATS_TYPE_AGGR_TGID;
        record.pid = inner.u32(record.group ? TASKSTATS_TYPE_TGID : TASKSTATS_TYPE_PID);
        if (!inner.has(TASKSTATS_TYPE_STATS)) {
            sys::reject(EINVAL, VELK_HERE, "An accounting record without its statistics");
        }
        NetlinkAttributeValue stats = inner.get(TASKSTATS_TYPE_STATS);
        record.readStruct(stats.payload(), stats.length());
        return record;
    }

    /// Reads the records of one TASKSTATS message (a GET answer or an exit
    /// notification) and hands each to each; the number handed.
    static size_t fromMessage(const GenericMessage& message, const std::function<void(const TaskStatsRecord&)>& each) {
        NetlinkAttributeTable table = message.table(policy());
        size_t count = 0;
        for (uint16_t type : {TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_AGGR_TGID}) {
            if (table.has(type)) {
                NetlinkAttributeValue nest = table.get(type);
                each(fromNest(type, nest.payload(), nest.length()));
                count++;
            }
        }
        return count;
    }

    /// The message's attributes (TASKSTATS_TYPE_*).
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(TASKSTATS_TYPE_PID, "TASKSTATS_TYPE_PID", K::U32, "pid"),
            R::typed(TASKSTATS_TYPE_TGID, "TASKSTATS_TYPE_TGID", K::U32, "tgid"),
            R::typed(TASKSTATS_TYPE_STATS, "TASKSTATS_TYPE_STATS", K::BINARY, "stats", MINIMUM),
            R::typed(TASKSTATS_TYPE_AGGR_PID, "TASKSTATS_TYPE_AGGR_PID", K::NEST, nullptr, 0, &innerPolicy),
            R::typed(TASKSTATS_TYPE_AGGR_TGID, "TASKSTATS_TYPE_AGGR_TGID", K::NEST, nullptr, 0, &innerPolicy),
            R::typed(TASKSTATS_TYPE_NULL, "TASKSTATS_TYPE_NULL", K::BINARY, nullptr),
        };
        static constexpr NetlinkPolicy family("taskstats", rows);
        return family;
    }
    /// Inside an AGGR nest: the same rows.
    static const NetlinkPolicy& innerPolicy() { return policy(); }

    /// The fewest struct bytes believed: through the command name and the CPU times.
    static constexpr uint16_t MINIMUM = offsetof(taskstats, ac_stime) + sizeof(uint64_t);

private:
    void readStruct(const char* bytes, size_t length) {
        if (length < MINIMUM) {
            sys::reject(EINVAL, VELK_HERE, "An accounting struct of %zu bytes", length);
        }
        size = length;
        take(bytes, offsetof(taskstats, version), version);
        take(bytes, offsetof(taskstats, ac_exitcode), exitCode);
        char name[TS_COMM_LEN + 1] = {};
        memcpy(name, bytes + offsetof(taskstats, ac_comm), TS_COMM_LEN);
        command = name;
        take(bytes, offsetof(taskstats, ac_uid), uid);
        take(bytes, offsetof(taskstats, ac_gid), gid);
        take(bytes, offsetof(taskstats, ac_ppid), ppid);
        take(bytes, offsetof(taskstats, ac_etime), elapsedUs);
        take(bytes, offsetof(taskstats, ac_utime), userUs);
        take(bytes, offsetof(taskstats, ac_stime), systemUs);
        take(bytes, offsetof(taskstats, ac_minflt), minorFaults);
        take(bytes, offsetof(taskstats, ac_majflt), majorFaults);
        take(bytes, offsetof(taskstats, nvcsw), voluntarySwitches);
        take(bytes, offsetof(taskstats, nivcsw), involuntarySwitches);
        take(bytes, offsetof(taskstats, read_char), readChars);
        take(bytes, offsetof(taskstats, write_char), writeChars);
        take(bytes, offsetof(taskstats, read_bytes), readBytes);
        take(bytes, offsetof(taskstats, write_bytes), writeBytes);
        take(bytes, offsetof(taskstats, hiwater_rss), hiwaterRssKb);
        take(bytes, offsetof(taskstats, hiwater_vm), hiwaterVmKb);
        take(bytes, offsetof(taskstats, cpu_delay_total), cpuDelayNs);
        take(bytes, offsetof(taskstats, blkio_delay_total), blockIoDelayNs);
        take(bytes, offsetof(taskstats, swapin_delay_total), swapInDelayNs);
        take(bytes, offsetof(taskstats, freepages_delay_total), freePagesDelayNs);
        take(bytes, offsetof(taskstats, thrashing_delay_total), thrashingDelayNs);
    }

    // The field at offset, when the given bytes reach its end; else it stays 0.
    template <typename T> void take(const char* bytes, size_t offset, T& field) const {
        if (offset + sizeof(T) <= size) {
            memcpy(&field, bytes + offset, sizeof(T));
        }
    }
};

/// The kernel's per-task accounting (the TASKSTATS generic netlink family):
/// the record of a living task or thread group on request.
///
/// \code
/// VELK::TaskStats stats;
/// VELK::TaskStatsRecord self = stats.pid(getpid());
/// printf("%s: %llu us user\n", self.command.c_str(), (unsigned long long)self.userUs);
/// \endcode
///
/// Errors: the constructor throws when the family is missing (ENOENT); pid()
/// and tgid() throw the kernel's errno (ESRCH for no such task) and EINVAL
/// for an answer that cannot be read. Ownership: owns its client.
/// Thread-safety: none; one user at a time.
/// \ingroup netlink
class TaskStats : public CommonObject {
public:
    /// The family's name.
    static constexpr const char* FAMILY = TASKSTATS_GENL_NAME;

    /// Resolves the family on a client of its own.
    TaskStats() : family(client.family(FAMILY)) {}

    /// The record of task pid (one thread).
    TaskStatsRecord pid(pid_t pid) { return get(TASKSTATS_CMD_ATTR_PID, pid); }
    /// The record of thread group tgid (every thread, the living and the ended).
    TaskStatsRecord tgid(pid_t tgid) { return get(TASKSTATS_CMD_ATTR_TGID, tgid); }

    /// The family as the controller described it.
    const GenericFamily& genericFamily() const { return family; }

private:
    TaskStatsRecord get(uint16_t attribute, pid_t task) {
        if (task <= 0) {
            sys::reject(EINVAL, VELK_HERE, "No task has id %d", static_cast<int>(task));
        }
        NetlinkMessageBuilder ask = GenericNetlinkClient::message(family, TASKSTATS_CMD_GET);
        ask.addU32(attribute, static_cast<uint32_t>(task));
        TaskStatsRecord record;
        bool found = false;
        int error = client.request(ask, [&](const GenericMessage& answer) {
            TaskStatsRecord::fromMessage(answer, [&](const TaskStatsRecord& each) {
                record = each;
                found = true;
            });
        });
        if (error != 0 || !found) {
            error = error != 0 ? error : EBADMSG;
            sys::reject(error, VELK_HERE, "No accounting record of %s %d: %s",
                        attribute == TASKSTATS_CMD_ATTR_PID ? "task" : "thread group", static_cast<int>(task),
                        sys::errorText(error));
        }
        return record;
    }

    GenericNetlinkClient client;
    GenericFamily family;
};

/// What a TaskStatsMonitor hands on: one exit record, or the report that
/// records were lost (`lostError` ENOBUFS, EMSGSIZE or EINVAL).
/// \ingroup netlink
struct TaskStatsEvent {
    TaskStatsRecord record; ///< the record (when not lost())
    int lostError = 0;      ///< why records were lost; 0 for a record
    /// True when this reports lost records.
    bool lost() const { return lostError != 0; }
};

/// The exit records of every task that ends on the CPUs of a mask
/// (TASKSTATS_CMD_ATTR_REGISTER_CPUMASK), on an event loop: each task's
/// record, and its thread group's when the last thread ends.
///
/// \code
/// VELK::EventLoop loop;
/// VELK::TaskStatsMonitor exits("0-3", [](const VELK::TaskStatsEvent& event) {
///     if (!event.lost()) {
///         printf("%u %s ended\n", event.record.pid, event.record.command.c_str());
///     }
/// });
/// exits.attach(loop);
/// loop.run();
/// \endcode
///
/// The kernel sends the records to the registered socket's port, so a
/// registration lasts as long as the monitor's socket. The handler may destroy the monitor; an exception from it
/// leaves the loop's run(). Errors: the constructor throws for a mask the
/// kernel refuses (EINVAL) and when the family is missing.
/// Thread-safety: none; the loop's thread.
/// \ingroup netlink
class TaskStatsMonitor : public CommonObject {
public:
    /// What the monitor hands each record (or loss) to.
    using Handler = std::function<void(const TaskStatsEvent&)>;

    /// Registers for the exits on the CPUs of cpumask ("0-3", "0,2"), with a
    /// receive buffer of rcvbuf bytes when not 0 (many exits at once need room).
    TaskStatsMonitor(const std::string& cpumask, Handler handler, int rcvbuf = 0)
        : client(std::make_shared<GenericNetlinkClient>(true, rcvbuf)), mask(cpumask) {
        family = client->family(TaskStats::FAMILY);
        if (int error = client->request(maskRequest(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK))) {
            sys::reject(error, VELK_HERE, "Cannot register for the exits on CPUs \"%s\": %s",
                        tool::escapeText(cpumask).c_str(), sys::errorText(error));
        }
        auto handOn = std::make_shared<Handler>(std::move(handler));
        monitor.reset(new GenericNetlinkMonitor(client, [handOn](const GenericEvent& event) {
            TaskStatsEvent out;
            if (event.lost()) {
                out.lostError = event.lostError;
                (*handOn)(out);
                return;
            }
            if (event.message.command != TASKSTATS_CMD_NEW) {
                return;
            }
            std::vector<TaskStatsRecord> got;
            try {
                TaskStatsRecord::fromMessage(event.message, [&](const TaskStatsRecord& each) { got.push_back(each); });
            } catch (const Exception&) {
                out.lostError = EINVAL;
                (*handOn)(out);
                return;
            }
            // The handler may destroy the monitor: the records are copies, handOn is shared.
            std::shared_ptr<Handler> keep = handOn;
            for (const TaskStatsRecord& each : got) {
                out.record = each;
                (*keep)(out);
            }
        }));
    }

    TaskStatsMonitor(const TaskStatsMonitor&) = delete;
    TaskStatsMonitor& operator=(const TaskStatsMonitor&) = delete;

    /// Leaves the loop and closes the socket; the kernel drops the
    /// registration of a closed socket at the next exit it would have sent.
    /// (No request is sent here: the destructor may run inside the handler,
    /// while the socket's datagram is being read.)
    ~TaskStatsMonitor() override = default;

    /// Hands on the exits on loop from now on.
    void attach(EventLoop& loop) { monitor->attach(loop); }
    /// Stops handing on; false when not attached.
    bool detach() { return monitor->detach(); }
    /// Reads what is waiting without a loop; the number of datagrams read.
    size_t readReady() { return monitor->readReady(); }
    /// The descriptor to watch for readable.
    int descriptor() const { return monitor->descriptor(); }

private:
    NetlinkMessageBuilder maskRequest(uint16_t attribute) const {
        NetlinkMessageBuilder request = GenericNetlinkClient::message(family, TASKSTATS_CMD_GET);
        request.addString(attribute, mask);
        return request;
    }

    std::shared_ptr<GenericNetlinkClient> client;
    std::string mask;
    GenericFamily family;
    std::unique_ptr<GenericNetlinkMonitor> monitor;
};

} // namespace VELK
