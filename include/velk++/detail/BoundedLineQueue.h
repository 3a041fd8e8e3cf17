// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/sys/System.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VELK {
namespace detail {

/// A bounded queue of text lines from one producer thread to one consumer
/// thread that never makes the producer wait.
///
/// The producer is a thread that must not block (one that answers the
/// kernel); the consumer is the one that writes. When the queue is full a
/// line is dropped and counted instead: the count rides on the next line
/// that gets in (Item::droppedBefore), or the consumer takes it with
/// takeDropped() once it finds the queue empty, so every dropped line is
/// counted exactly once and the count lands where the lines went missing.
///
/// No lock is taken on either side. An idle consumer sleeps on a futex, so
/// the queue needs no descriptor (it must work where descriptors are short).
///
/// Ownership: the queue owns the lines it holds. Errors: nothing throws but
/// the allocation of the slots in the constructor; a capacity of 0 is taken
/// as 1. Thread-safety: push() from one producer thread, pop() and
/// takeDropped() from one consumer thread, wake() and waitForMore() as
/// documented; sequence() and dropped counts from any thread.
class BoundedLineQueue {
public:
    /// One queued line.
    struct Item {
        /// The descriptor the line is meant for (1 for standard output, 2 for standard error).
        int stream = 1;
        /// The text, without a line break.
        std::string text;
        /// How many lines were dropped just before this one.
        uint64_t droppedBefore = 0;
    };

    /// A queue that holds at most `lines` lines.
    explicit BoundedLineQueue(size_t lines) : slots(lines > 0 ? lines : 1), head(0), tail(0) {}

    BoundedLineQueue(const BoundedLineQueue&) = delete;
    BoundedLineQueue& operator=(const BoundedLineQueue&) = delete;

    /// Producer: queues a line, or drops and counts it when the queue is
    /// full. Never waits. True when the line got in.
    bool push(int stream, std::string text) {
        uint64_t at = tail.load(std::memory_order_relaxed);
        if (at - head.load(std::memory_order_acquire) >= slots.size()) {
            pending.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        Item& slot = slots[at % slots.size()];
        slot.stream = stream;
        slot.text = std::move(text);
        slot.droppedBefore = pending.exchange(0, std::memory_order_relaxed);
        tail.store(at + 1, std::memory_order_seq_cst);
        wakeConsumer(false);
        return true;
    }

    /// Consumer: takes the oldest line; false when the queue is empty.
    bool pop(Item& item) {
        uint64_t at = head.load(std::memory_order_relaxed);
        if (at == tail.load(std::memory_order_seq_cst)) {
            return false;
        }
        Item& slot = slots[at % slots.size()];
        item = std::move(slot);
        slot.text.clear();
        head.store(at + 1, std::memory_order_release);
        return true;
    }

    /// Consumer: lines dropped that no queued line carries yet; resets the count.
    uint64_t takeDropped() { return pending.exchange(0, std::memory_order_relaxed); }

    /// The number of lines queued now (a snapshot).
    size_t size() const {
        return static_cast<size_t>(tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire));
    }

    /// The most lines the queue holds.
    size_t capacity() const { return slots.size(); }

    /// A counter that changes on every push() and wake(): read it, look at
    /// the queue, then waitForMore() with it, and no push can be missed.
    uint32_t sequence() const { return signal.load(std::memory_order_seq_cst); }

    /// Consumer: sleeps until the sequence differs from `seen`, at most
    /// `milliseconds` (negative: no limit). Returns at once when a line is queued.
    void waitForMore(uint32_t seen, int milliseconds = -1) {
        sleepers.store(1, std::memory_order_seq_cst);
        if (tail.load(std::memory_order_seq_cst) == head.load(std::memory_order_relaxed) && sequence() == seen) {
            timespec limit;
            limit.tv_sec = milliseconds / 1000;
            limit.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
            // An interrupted or spurious return only means another look.
            sys::futex(reinterpret_cast<uint32_t*>(&signal), FUTEX_WAIT_PRIVATE, seen,
                       milliseconds >= 0 ? &limit : nullptr);
        }
        sleepers.store(0, std::memory_order_seq_cst);
    }

    /// Any thread: wakes a consumer sleeping in waitForMore().
    void wake() { wakeConsumer(true); }

private:
    void wakeConsumer(bool always) {
        signal.fetch_add(1, std::memory_order_seq_cst);
        if (always || sleepers.load(std::memory_order_seq_cst) != 0) {
            sys::futex(reinterpret_cast<uint32_t*>(&signal), FUTEX_WAKE_PRIVATE, 1, nullptr);
        }
    }

    std::vector<Item> slots;
    std::atomic<uint64_t> head; // next slot the consumer takes
    std::atomic<uint64_t> tail; // next slot the producer fills
    std::atomic<uint64_t> pending{0};
    std::atomic<uint32_t> signal{0};
    std::atomic<uint32_t> sleepers{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
};

} // namespace detail
} // namespace VELK
