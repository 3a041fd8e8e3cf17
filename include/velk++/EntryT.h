// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

namespace VELK {

/// Holds an object of type T.
///
/// Ownership: does not own the object; derived entries decide. Errors:
/// none; nothing throws or asserts. Thread-safety: none.
/// \ingroup foundation
template <typename T> class EntryT : public CommonObject {
public:
    /// An entry holding `held` (may be NULL).
    explicit EntryT(T* held = nullptr) : object(held) {}
    /// Leaves the object alone.
    ~EntryT() override {}

    /// The object held, or NULL.
    T* getObject() { return object; }
    /// Holds `value` instead.
    void setObject(T* value) { object = value; }

    /// The object held, or NULL.
    T* object;
};

} // namespace VELK
