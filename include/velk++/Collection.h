// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

namespace VELK {

/// The operations every collection answers; all inert here.
///
/// Ownership: holds nothing. Errors: none; nothing throws or asserts.
/// Thread-safety: none of its own; see each collection.
/// \ingroup foundation
class Collection : public CommonObject {
public:
    /// Adds an object; here nothing is stored and 0 is returned.
    virtual int add(CommonObject* object) {
        (void)object;
        return 0;
    }
    /// Removes every object; here nothing happens.
    virtual void clear() {}
    /// The number of objects; here 0.
    virtual int getLength() const { return 0; }
    /// Removes one object; here nothing is removed and 0 is returned.
    virtual int remove(CommonObject* object) {
        (void)object;
        return 0;
    }
    /// Whether an object is held; here false.
    virtual bool isContained(CommonObject* object) {
        (void)object;
        return false;
    }
};

} // namespace VELK
