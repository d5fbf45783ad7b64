#pragma once
// The whole content of an open stdio file, after flushing what was written
// through it.
#include <cstdio>
#include <string>

namespace testing_support {

inline std::string readAll(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

} // namespace testing_support
