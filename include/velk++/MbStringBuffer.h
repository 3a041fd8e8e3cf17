// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringBufferT.h>

namespace VELK {

class MbStringBuffer : public StringBufferT<char> {
public:
    MbStringBuffer(int size_ = 1024, int increment_ = 128) : StringBufferT<char>(size_, increment_) {}
};

} // namespace VELK
