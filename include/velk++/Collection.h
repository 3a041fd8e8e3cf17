// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

namespace VELK {

// The operations every collection answers; all inert here.
class Collection : public CommonObject {
public:
    virtual int add(CommonObject* object) {
        (void)object;
        return 0;
    }
    virtual void clear() {}
    virtual int getLength() const { return 0; }
    virtual int remove(CommonObject* object) {
        (void)object;
        return 0;
    }
    virtual bool isContained(CommonObject* object) {
        (void)object;
        return false;
    }
};

} // namespace VELK
