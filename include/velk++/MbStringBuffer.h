#pragma once

#include <velk++/StringBufferT.h>

namespace VELK {

class MbStringBuffer : public StringBufferT<char> {
public:
    MbStringBuffer(int size = 1024, int increment = 128) : StringBufferT<char>(size, increment) {}
};

} // namespace VELK
