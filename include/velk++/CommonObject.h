// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstring>

namespace VELK {

// Root of every library class. The five virtual operations keep their
// slots in every derived class; derived classes append theirs after error().
class CommonObject {
public:
    CommonObject() : id(0) {}
    virtual ~CommonObject() {}

    virtual int compare(CommonObject* other) {
        (void)other;
        return 0;
    }
    virtual const char* toString() { return nullptr; }
    virtual void display() {}
    virtual void dump() {}
    virtual const char* error() { return strerror(errno); }

    void setId(int value) { id = value; }
    int getId() { return id; }

protected:
    int id;
};

} // namespace VELK
