#pragma once
// Bounded text helpers for the parameter classes. Display formats come from
// the tree, but a format whose conversions do not match the value's type must
// never reach printf with the wrong argument: such a format is printed as
// plain text instead.

#include <cstddef>

// Copies at most size - 1 characters and always terminates (size > 0).
void copyBounded(char* destination, std::size_t size, const char* source);

// printf-style formatting with checked conversions. Each returns the length
// written (as snprintf would report it, capped at size - 1).
std::size_t formatWithDoubles(char* out, std::size_t size, const char* format, const double* values, int count);
std::size_t formatWithInteger(char* out, std::size_t size, const char* format, long long value);
std::size_t formatWithText(char* out, std::size_t size, const char* format, const char* value);

// Reads a decimal integer the way strtol does (leading blanks, a sign,
// digits until the first other character; none gives 0), saturating at the
// limits of long long instead of overflowing.
long long readDecimal(const char* text);
