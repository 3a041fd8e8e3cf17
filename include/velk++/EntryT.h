// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

namespace VELK {

// Holds an object without owning it.
template <typename T> class EntryT : public CommonObject {
public:
    explicit EntryT(T* object_ = nullptr) : object(object_) {}
    ~EntryT() override {}

    T* getObject() { return object; }
    void setObject(T* value) { object = value; }

    T* object;
};

} // namespace VELK
