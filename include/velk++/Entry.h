// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

namespace VELK {

/// A mapped object and an untyped companion pointer.
///
/// Ownership: owns neither; the table that holds the entry decides about
/// the object, and the companion is never dereferenced or freed. Errors:
/// none; nothing throws or asserts. Thread-safety: none.
/// \ingroup foundation
class Entry : public CommonObject {
public:
    /// An entry of `mapped` with the companion `companion`.
    Entry(CommonObject* mapped, void* companion) : object(mapped), data(companion) {}
    /// Leaves the object and the companion alone.
    ~Entry() override {}

    /// Maps `value` instead.
    void setObject(CommonObject* value) { object = value; }
    /// The mapped object, or NULL.
    CommonObject* getObject() { return object; }
    /// Sets the companion pointer.
    void setData(void* value) { data = value; }
    /// The companion pointer.
    void* getData() { return data; }

protected:
    /// The mapped object; not owned.
    CommonObject* object;
    /// The untyped companion; never dereferenced.
    void* data;
};

} // namespace VELK
