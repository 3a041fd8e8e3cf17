// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringBufferT.h>

namespace VELK {

/// The wchar_t string buffer; owns its text, reports a failed growth by a
/// false append, and is for one thread at a time, as `StringBufferT`.
/// \ingroup text
class WcStringBuffer : public StringBufferT<wchar_t> {
public:
    /// An empty buffer of `capacity` wide characters that grows by `step`.
    WcStringBuffer(int capacity = 1024, int step = 128) : StringBufferT<wchar_t>(capacity, step) {}
};

} // namespace VELK
