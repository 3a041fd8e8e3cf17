// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

namespace VELK {

// A mapped object and an untyped companion pointer. Owns neither.
class Entry : public CommonObject {
public:
    Entry(CommonObject* object_, void* data_) : object(object_), data(data_) {}
    ~Entry() override {}

    void setObject(CommonObject* value) { object = value; }
    CommonObject* getObject() { return object; }
    void setData(void* value) { data = value; }
    void* getData() { return data; }

protected:
    CommonObject* object;
    void* data;
};

} // namespace VELK
