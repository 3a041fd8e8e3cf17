// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace VELK {

/// Posts one signal with a value to one process (sigqueue).
///
/// A pointer posted to this very process is first written into a process-wide
/// registry of outstanding posts, then queued. A receiver never trusts the
/// pointer that arrives in a siginfo: any process of the same user can queue
/// any value with any sender pid (rt_sigqueueinfo), and a standard signal
/// that is already pending swallows the next one with its value. takePosts()
/// therefore hands over the registry's outstanding posts, oldest first, on
/// every wake-up, and only judges the siginfo's value (ours, or forged).
///
/// Ownership: the queue owns nothing; a posted pointer's object belongs to
/// whoever takes it from takePosts(), or stays the poster's when post()
/// throws. Errors: post() throws when sigqueue fails (errno kept).
/// Thread-safety: post() and takePosts() may be called from any thread at
/// once; the registry has its own lock, held only for list operations.
/// \ingroup threads
class SignalQueue : public CommonObject {
public:
    /// What one takePosts() call found.
    struct Received {
        size_t posts; ///< outstanding posts handed over
        bool forged;  ///< the siginfo carried a value this process did not post
    };

    /// Posts sig to the calling process itself.
    explicit SignalQueue(int signo) : pid(sys::getpid()), sig(signo) {}
    /// Posts signo to process target.
    SignalQueue(pid_t target, int signo) : pid(target), sig(signo) {}

    /// Queues the signal with a value; throws when sigqueue fails.
    void post(sigval_t value) {
        if (sys::sigqueue(pid, sig, value) < 0) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to sigqueueu");
        }
    }

    /// Queues the signal with an integer value.
    void post(int value) {
        sigval_t v;
        v.sival_ptr = nullptr;
        v.sival_int = value;
        post(v);
    }

    /// Queues the signal with a pointer. To this process the pointer is
    /// registered first, so takePosts() can hand it over even when the signal
    /// is merged with another; when this throws, the object is still the caller's.
    void post(void* value) {
        sigval_t v;
        v.sival_ptr = value;
        if (pid != sys::getpid()) {
            post(v);
            return;
        }
        uint64_t seq = 0;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> guard(r.lock);
            seq = r.next++;
            r.outstanding.push_back(Entry{seq, sig, value});
        }
        if (sys::sigqueue(pid, sig, v) == 0) {
            return;
        }
        int saved = errno;
        if (!withdraw(seq)) {
            return; // a wake-up of the receiver has taken it already: delivered
        }
        sys::reject(saved, VELK_HERE, "Failed to sigqueueu");
    }

    /// The target process.
    pid_t getPid() const { return pid; }
    /// The signal number posted.
    int getSignal() const { return sig; }

    /// For one signal taken by a wait: hands every outstanding post of its
    /// signal number to onPost, oldest first, outside the registry's lock,
    /// and says whether the siginfo's own value was forged (a non-null value
    /// that this process did not post). Nothing is ever taken from the
    /// siginfo's value itself.
    static Received takePosts(const siginfo_t& info, const std::function<void(void*)>& onPost) {
        Registry& r = registry();
        const int signo = info.si_signo;
        std::vector<void*> taken;
        Received result = {0, false};
        {
            std::lock_guard<std::mutex> guard(r.lock);
            uint64_t seen = judge(r, info, result.forged);
            for (auto at = r.outstanding.begin(); at != r.outstanding.end();) {
                if (at->sig != signo) {
                    ++at;
                    continue;
                }
                taken.push_back(at->value);
                if (at->seq != seen) {
                    // Its own signal may still come: remember it as ours.
                    r.early.push_back(*at);
                }
                at = r.outstanding.erase(at);
            }
            while (r.early.size() > MAX_EARLY) {
                r.early.pop_front();
            }
        }
        for (void* value : taken) {
            if (onPost) {
                onPost(value);
            }
        }
        result.posts = taken.size();
        return result;
    }

    /// The number of posts of signo not yet taken.
    static size_t outstanding(int signo) {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        size_t count = 0;
        for (const Entry& e : r.outstanding) {
            count += e.sig == signo ? 1 : 0;
        }
        return count;
    }

private:
    // Posts taken before their own signal came are remembered, so that signal
    // is not taken for a forgery; past this many, the oldest are forgotten.
    static const size_t MAX_EARLY = 4096;
    static const uint64_t NONE = ~static_cast<uint64_t>(0);

    struct Entry {
        uint64_t seq;
        int sig;
        void* value;
    };

    struct Registry {
        std::mutex lock;
        uint64_t next = 0;
        std::deque<Entry> outstanding; // posted, not yet taken, oldest first
        std::deque<Entry> early;       // taken, their signal not seen yet
    };

    // Never destroyed: a receiver thread may still run while the process exits.
    static Registry& registry() {
        static Registry* r = new Registry;
        return *r;
    }

    // The sequence number of the outstanding post the siginfo names (NONE if
    // none); forged when its value is a pointer we never posted. A signal
    // that names a post also proves every older signal of it was delivered or
    // merged, so the remembered posts older than it are dropped.
    static uint64_t judge(Registry& r, const siginfo_t& info, bool& forged) {
        forged = false;
        void* value = info.si_value.sival_ptr;
        if (info.si_code != SI_QUEUE || value == nullptr) {
            return NONE; // a plain kill(2): only a wake-up
        }
        if (info.si_pid != sys::getpid()) {
            forged = true;
            return NONE;
        }
        for (auto at = r.early.begin(); at != r.early.end(); ++at) {
            if (at->sig == info.si_signo && at->value == value) {
                dropEarly(r, info.si_signo, at->seq + 1);
                return NONE;
            }
        }
        for (const Entry& e : r.outstanding) {
            if (e.sig == info.si_signo && e.value == value) {
                dropEarly(r, info.si_signo, e.seq);
                return e.seq;
            }
        }
        forged = true;
        return NONE;
    }

    static void dropEarly(Registry& r, int signo, uint64_t before) {
        for (auto at = r.early.begin(); at != r.early.end();) {
            at = (at->sig == signo && at->seq < before) ? r.early.erase(at) : at + 1;
        }
    }

    // Takes a post back out; false when a receiver has taken it already.
    static bool withdraw(uint64_t seq) {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (auto at = r.outstanding.begin(); at != r.outstanding.end(); ++at) {
            if (at->seq == seq) {
                r.outstanding.erase(at);
                return true;
            }
        }
        return false;
    }

    pid_t pid;
    int sig;
};

} // namespace VELK
