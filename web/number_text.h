#pragma once
// Numbers a web client sends as text (the "/json" protocol's values, the
// typed texts of the "/update" protocol), read whole. Blanks and tabs around
// the number are allowed; anything else in the text makes it no number, so
// "abc", "", "12abc", "1e3" or "80.9" for an integer, "nan" and "inf" are
// refused instead of being read as far as they go (a setting must never
// change to a value nobody wrote).
#include <cstdint>
#include <optional>
#include <string_view>

namespace web {

// An optional sign and decimal digits; nothing when the value does not fit
// 64 bits.
std::optional<long long> readWholeInteger(std::string_view text);

// A finite decimal number: sign, digits with an optional fraction, an
// optional exponent ("2.5", "-.5", "1e3"). No hexadecimal, no "inf" or "nan".
std::optional<double> readWholeDecimal(std::string_view text);

// Hexadecimal digits, optionally after "0x" and a sign, at most 32 bits; a
// '-' negates modulo 2^32 ("-1" is FFFFFFFF).
std::optional<uint32_t> readWholeHexadecimal(std::string_view text);

} // namespace web
