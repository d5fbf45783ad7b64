#pragma once
// Bounded text helpers for everything the web interface generates: a
// formatter and an appender that never write past their buffers, and the
// escapers that keep a text inert inside a JavaScript or JSON string.
#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// snprintf: at most size - 1 characters and a terminating NUL (nothing for
// size 0). Returns the length of the whole formatted text, or -1.
int formatString(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Appends `source` to the text in `destination` (a buffer of `capacity`
// characters, terminator included), cutting at the capacity.
void appendBounded(char* destination, std::size_t capacity, const char* source);

// Writes `source` so that it can stand between double or single quotes in a
// script: quote, apostrophe, backslash, LF and CR are escaped; every other
// control character becomes a \x escape so no line terminator and no stray
// byte breaks the string. At most `limit` characters and a NUL; an escape is
// written whole or not at all.
void escapeJsText(const char* source, char* destination, int limit);

// The same rule appended to a string (unbounded, for the script writer).
void appendJsEscaped(std::string& out, std::string_view text);

// JSON string contents: quote, backslash and every control character escaped.
void appendJsonEscaped(std::string& out, std::string_view text);

// A JSON string's contents as a client sent them (between the quotes) taken
// to the program's 8-bit text: the standard escapes decoded, UTF-8 taken to
// Windows-1252. A text that is not well-formed UTF-8 is taken byte for byte,
// as clients that send the 8-bit text itself have always done.
enum class JsonText {
    Decoded,
    BadEscape,   // a backslash that starts no JSON escape, or a lone surrogate
    NotStorable, // a character Windows-1252 has no byte for, or a NUL
};
JsonText decodeJsonText(std::string_view raw, std::string& out);

// True when the text holds a control character (below 32, or 127): such a
// text would plant a line of its own in the settings file.
bool hasControlCharacter(std::string_view text);

} // namespace web
