// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringBufferT.h>

namespace VELK {

class WcStringBuffer : public StringBufferT<wchar_t> {
public:
    WcStringBuffer(int size_ = 1024, int increment_ = 128) : StringBufferT<wchar_t>(size_, increment_) {}
};

} // namespace VELK
