#pragma once
// Names made of letters only, for tests that need many kinds of log line:
// numbers are no part of a line's kind (logging/line_kind.h).
#include <string>

namespace testing_support {

// "a", "b", ..., "z", "ab", "bb", ...: a distinct name for each n >= 0.
inline std::string letterName(int n)
{
    std::string name;
    do {
        name += static_cast<char>('a' + n % 26);
        n /= 26;
    } while (n > 0);
    return name;
}

} // namespace testing_support
