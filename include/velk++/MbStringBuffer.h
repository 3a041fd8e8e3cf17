// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringBufferT.h>

namespace VELK {

/// The char string buffer; owns its text, reports a failed growth by a
/// false append, and is for one thread at a time, as `StringBufferT`.
/// \ingroup text
class MbStringBuffer : public StringBufferT<char> {
public:
    /// An empty buffer of `capacity` characters that grows by `step`.
    MbStringBuffer(int capacity = 1024, int step = 128) : StringBufferT<char>(capacity, step) {}
};

} // namespace VELK
