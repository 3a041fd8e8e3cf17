// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 201703L
#error "velk++ needs C++17"
#endif

#include <cerrno>
#include <cstring>

/// Every class of velk++: the foundation, sockets, netlink, threads and signals,
/// descriptors, watchers, files and text.
namespace VELK {

/// The root of every library class.
///
/// The five virtual operations compare(), toString(), display(), dump() and
/// error() keep their slots in every derived class; derived classes add theirs
/// after error(). Besides them it holds only an integer id.
///
/// **Ownership:** holds nothing but the id.
/// **Errors:** throws nothing and asserts nothing; error() only describes the
/// last failed C library call.
/// **Thread safety:** none of its own state is shared; one object is used by one
/// thread at a time.
/// \ingroup foundation
class CommonObject {
public:
    /// Makes an object with id 0.
    CommonObject() : id(0) {}
    /// Virtual, so that an owner may delete any object through this base.
    virtual ~CommonObject() {}

    /// Compares with another object of the same kind; 0 here, where nothing is compared.
    virtual int compare(CommonObject* other) {
        (void)other;
        return 0;
    }
    /// The object's text, owned by the object; null here, where there is none.
    virtual const char* toString() { return nullptr; }
    /// Prints the object on standard output; nothing here.
    virtual void display() {}
    /// Prints the object's raw contents for debugging; nothing here.
    virtual void dump() {}
    /// The text of the current errno, as strerror() gives it.
    virtual const char* error() { return strerror(errno); }

    /// Sets the integer id.
    void setId(int value) { id = value; }
    /// The integer id (0 unless set).
    int getId() { return id; }

protected:
    /// A number the owner may give the object; the library itself does not use it.
    int id;
};

} // namespace VELK
