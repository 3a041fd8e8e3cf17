// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/detail/TextOut.h>

#include <cassert>
#include <cstdio>

namespace VELK {

/// A name and the value object it owns.
///
/// **Ownership:** copies the name and owns the value, which it deletes in its
/// destructor. Not copyable: two attributes holding one value would delete it twice.
/// **Errors:** throws nothing; getValue() asserts that there is a value.
/// **Thread safety:** none; one attribute is used by one thread at a time.
/// \ingroup foundation
class Attribute : public CommonObject {
public:
    /// Copies name and takes ownership of value (from new, or null).
    Attribute(const char* name, CommonObject* value) : _name(name, true), _value(value) {}

    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;

    /// Deletes the value.
    ~Attribute() override {
        if (_value != nullptr) {
            delete _value;
            _value = nullptr;
        }
    }

    /// A copy of the name.
    CharString getName() { return _name; }

    /// The value's text, "" when it has none; the value must exist.
    CharString getValue() {
        assert(_value);
        const char* text = _value->toString();
        return CharString(text != nullptr ? text : "", true);
    }

    /// The value itself, still owned by the attribute; null when there is none.
    CommonObject* getObject() { return _value; }

    /// Prints "name: text" and a newline; nothing when there is no value.
    void display() override {
        if (_value == nullptr) {
            return;
        }
        // "%s: %s\n" of the name and the value's text, put together and
        // written at once: this runs for every attribute line of a dump.
        detail::TextOut<256> out;
        out.put(_name.toString()).put(": ", 2).put(_value->toString()).put('\n');
    }

private:
    CharString _name;
    CommonObject* _value;
};

} // namespace VELK
