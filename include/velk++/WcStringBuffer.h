#pragma once

#include <velk++/StringBufferT.h>

namespace VELK {

class WcStringBuffer : public StringBufferT<wchar_t> {
public:
    WcStringBuffer(int size = 1024, int increment = 128) : StringBufferT<wchar_t>(size, increment) {}
};

} // namespace VELK
