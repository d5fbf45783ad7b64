/*
 * Copies, formats and reads text within fixed bounds. Each formatter first passes its format
 * through checkFormat, which rebuilds it for the one argument type at hand and counts the
 * conversions. If the format fits, the rebuilt copy goes to snprintf and written() turns the
 * result into the stored length; otherwise plain() copies the original format out unformatted.
 * readDecimal is independent of this and turns typed digits into a saturated integer.
 */
#include "params/param_text.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

// With size 4, "abcdef" is stored as "abc". A null source gives an empty text; a null destination
// or size 0 writes nothing.
void copyBounded(char* destination, std::size_t size, const char* source)
{
    if (!destination || size == 0)
        return;
    if (!source) {
        destination[0] = '\0';
        return;
    }
    std::size_t n = 0;
    while (n + 1 < size && source[n] != '\0') {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
}

namespace {

enum class Kind { Double, Integer, Text };

constexpr std::size_t kMaxFormat = 256;

// Rewrites `format` into `out` so that every conversion takes an argument of
// `kind` (integer conversions get the "ll" length). Returns the number of
// conversions, or -1 when a conversion does not fit the kind, uses '*', or
// the format is too long.
int checkFormat(const char* format, Kind kind, char (&out)[kMaxFormat])
{
    std::size_t o = 0;
    int conversions = 0;
    auto put = [&](char c) {
        // Holds back one byte for the terminator, so a rebuilt format may have at most 255
        // characters.
        if (o + 1 >= kMaxFormat)
            return false;
        out[o++] = c;
        return true;
    };
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            if (!put(*p))
                return -1;
            continue;
        }
        // An escaped percent sign is copied as a pair and not counted, since it takes no argument.
        if (p[1] == '%') {
            if (!put('%') || !put('%'))
                return -1;
            ++p;
            continue;
        }
        if (!put('%'))
            return -1;
        ++p;
        // strchr also finds the terminating zero, so *p must be tested first or the scan would run
        // past the end of the format.
        while (*p && std::strchr("-+ #0'", *p))
            if (!put(*p++))
                return -1;
        while (*p && std::isdigit(static_cast<unsigned char>(*p)))
            if (!put(*p++))
                return -1;
        if (*p == '.') {
            if (!put(*p++))
                return -1;
            while (*p && std::isdigit(static_cast<unsigned char>(*p)))
                if (!put(*p++))
                    return -1;
        }
        // For integers "%hd" thus becomes "%lld", which matches the long long that is passed.
        while (*p && std::strchr("hlLqjzt", *p))
            ++p;   // length modifiers are replaced by what the argument needs
        // A '*' is not consumed by the scans above, so it arrives here as the conversion character
        // and fits no kind.
        const char c = *p;
        if (c == '\0')
            return -1;
        bool fits = false;
        switch (kind) {
        case Kind::Double: fits = std::strchr("fFeEgGaA", c) != nullptr; break;
        case Kind::Integer: fits = std::strchr("diuxXo", c) != nullptr; break;
        case Kind::Text: fits = c == 's'; break;
        }
        if (!fits)
            return -1;
        if (kind == Kind::Integer && (!put('l') || !put('l')))
            return -1;
        if (!put(c))
            return -1;
        ++conversions;
    }
    out[o] = '\0';
    return conversions;
}

std::size_t written(int result, std::size_t size)
{
    if (result < 0 || size == 0)
        return 0;
    // snprintf returns the length it wanted to write: 25 for a buffer of 10 becomes 9, the
    // characters actually stored.
    return static_cast<std::size_t>(result) < size ? static_cast<std::size_t>(result) : size - 1;
}

// A format that cannot be used as one: shown as plain text.
std::size_t plain(char* out, std::size_t size, const char* format)
{
    copyBounded(out, size, format);
    // With size 0 nothing was written or terminated, so strlen must not run.
    return size ? std::strlen(out) : 0;
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

std::size_t formatWithDoubles(char* out, std::size_t size, const char* format, const double* values, int count)
{
    char checked[kMaxFormat];
    const int n = checkFormat(format ? format : "", Kind::Double, checked);
    // Refuses formats that would read beyond the given values: two conversions with a count of 1
    // are shown as plain text. More than two are refused whatever the count, as the calls below
    // pass two at most.
    if (n < 0 || n > count || n > 2)
        return plain(out, size, format);
    // Still goes through snprintf, so "%%" comes out as a single percent sign; the spare argument
    // is ignored.
    if (n == 0)
        return written(std::snprintf(out, size, checked, 0.0), size);
    if (n == 1)
        return written(std::snprintf(out, size, checked, values[0]), size);
    return written(std::snprintf(out, size, checked, values[0], values[1]), size);
}

std::size_t formatWithInteger(char* out, std::size_t size, const char* format, long long value)
{
    char checked[kMaxFormat];
    const int n = checkFormat(format ? format : "", Kind::Integer, checked);
    if (n < 0 || n > 1)
        return plain(out, size, format);
    return written(std::snprintf(out, size, checked, value), size);
}

std::size_t formatWithText(char* out, std::size_t size, const char* format, const char* value)
{
    char checked[kMaxFormat];
    const int n = checkFormat(format ? format : "", Kind::Text, checked);
    if (n < 0 || n > 1)
        return plain(out, size, format);
    // A null value prints as empty text, because passing null to "%s" is undefined.
    return written(std::snprintf(out, size, checked, value ? value : ""), size);
}

#pragma GCC diagnostic pop

long long readDecimal(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (!negative) {
            // Tests before multiplying, so the product cannot overflow. Once v is LLONG_MAX the
            // test holds for each further digit and v stays there.
            v = v > (LLONG_MAX - digit) / 10 ? LLONG_MAX : v * 10 + digit;
        } else {
            // Negative numbers are built downwards, "-12" going 0, -1, -12, because LLONG_MIN has
            // no positive counterpart to negate.
            v = v < (LLONG_MIN + digit) / 10 ? LLONG_MIN : v * 10 - digit;
        }
    }
    return v;
}
