#pragma once

#include <velk++/CommonObject.h>

#include <cstdint>

namespace VELK {

// A member function of some object, called with one value. Unset (either
// half missing) it is never called. The object is not owned.
template <typename O, typename M, typename V> class Callback : public CommonObject {
public:
    Callback() : object(nullptr), method(nullptr) {}

    void set(O receiver, M member) {
        object = receiver;
        method = member;
    }

    bool isSet() const { return object != nullptr && method != nullptr; }

    void call(V value) {
        if (isSet()) {
            (object->*method)(value);
        }
    }

private:
    O object;
    M method;
};

// The member functions a timer and an event counter pass their counts to.
typedef void (CommonObject::*Elapsed)(uint64_t);
typedef void (CommonObject::*Notified)(uint64_t);

typedef Callback<CommonObject*, void (CommonObject::*)(uint64_t), uint64_t> CountCallback;

} // namespace VELK
