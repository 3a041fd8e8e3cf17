// SPDX-License-Identifier: MIT
#pragma once

// Helpers of the file and text unit tests.

#include "velk_gtest.h"

#include <velk++/Exception.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>

namespace velkfiles {

using velktest::messageOf;

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "Exception: <location>" followed by text, the location matched loosely.
inline bool isLocated(const std::string& message, const std::string& function, const std::string& text) {
    static const std::string location = "Exception: include/velk\\+\\+/[A-Za-z0-9_]+\\.h \\([0-9]+\\) ";
    std::string escaped = std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_match(message, std::regex(location + function + ": " + escaped));
}

} // namespace velkfiles
