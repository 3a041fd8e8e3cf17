// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstdint>

namespace VELK {

/// A member function M of an object O, called with one value V.
///
/// Unset (either half missing) it is never called.
///
/// **Ownership:** the object is not owned; it must outlive the callback's use.
/// **Errors:** throws nothing itself (the member function may), asserts nothing.
/// **Thread safety:** none; set it before the thread that calls it starts.
/// \ingroup foundation
template <typename O, typename M, typename V> class Callback : public CommonObject {
public:
    /// An unset callback.
    Callback() : object(nullptr), method(nullptr) {}

    /// Sets the object and its member function.
    void set(O receiver, M member) {
        object = receiver;
        method = member;
    }

    /// True when both the object and the member function are set.
    bool isSet() const { return object != nullptr && method != nullptr; }

    /// Calls the member function on the object with value; nothing when unset.
    void call(V value) {
        if (isSet()) {
            (object->*method)(value);
        }
    }

private:
    O object;
    M method;
};

/// The member function a timer passes its expiry count to.
typedef void (CommonObject::*Elapsed)(uint64_t);
/// The member function an event counter passes its value to.
typedef void (CommonObject::*Notified)(uint64_t);

/// The callback of timers and event counters: a count for a CommonObject's member function.
typedef Callback<CommonObject*, void (CommonObject::*)(uint64_t), uint64_t> CountCallback;

} // namespace VELK
