#pragma once
// Texts inside the program are single-byte Windows-1252 (the web pages and
// every length limit count bytes; the micro sign is the one byte 0xB5).
// These convert at the edges only: standard output, file paths handed to the
// system, device names coming in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Every byte becomes its Unicode character in UTF-8; the five bytes that
// Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) pass as the
// C1 control of the same value.
std::string cp1252ToUtf8(std::string_view text);

// Characters that Windows-1252 cannot hold, and malformed UTF-8 sequences,
// become '?'.
std::string utf8ToCp1252Lossy(std::string_view text);

// True when the text has no byte above 0x7F (nothing to convert).
bool isAscii(std::string_view text);

// The code point of the UTF-8 sequence that starts at `at`, and `at` moved
// past it; -1 for a malformed sequence (cut, overlong, a surrogate, beyond
// U+10FFFF, a stray continuation byte), and `at` moved one byte on.
int32_t readUtf8(std::string_view text, std::size_t& at);

// True when the whole text is well-formed UTF-8.
bool isUtf8(std::string_view text);

// The Windows-1252 byte of a code point, or -1 when that code page has none.
int windows1252ByteOf(uint32_t codePoint);

} // namespace platform
