/*
 * Reads a number from client text only if the whole text is that number. Each reader trims blanks
 * and tabs first, lets std::from_chars convert, and then requires that the conversion ended
 * exactly at the end of the text. The decimal reader also checks the form by hand before
 * converting. Failure of any kind, overflow included, comes back as an empty optional.
 */
#include "web/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace web {
namespace {

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Takes a leading sign off `text`; true when it was '-'.
bool takeSign(std::string_view& text)
{
    if (text.empty() || (text.front() != '+' && text.front() != '-'))
        return false;
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    return negative;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<long long> readWholeInteger(std::string_view text)
{
    text = trimmed(text);
    // "+-5" keeps its plus so that from_chars refuses it; with the plus removed it would be read
    // as -5.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-')
        text.remove_prefix(1); // from_chars takes a '-' but no '+'
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For "12abc" from_chars reports no error but stops after 12, so only the end comparison
    // refuses it.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> readWholeDecimal(std::string_view text)
{
    text = trimmed(text);
    std::string_view body = text;
    // One sign at most comes off here: "--5" leaves "-5", where the scan finds no digit and gives
    // up.
    const bool negative = takeSign(body);
    // The digits, the point and the exponent only: from_chars alone would
    // also take "inf", "nan" and hexadecimal forms.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && isDigit(body[i]))
        ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && isDigit(body[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            ++i;
        const std::size_t exponentStart = i;
        while (i < body.size() && isDigit(body[i]))
            ++i;
        if (i == exponentStart)
            return std::nullopt;
    }
    if (i != body.size())
        return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // "1e999" has a valid form but is out of range for a double, so it is refused here.
    if (error != std::errc() || end != body.data() + body.size() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<uint32_t> readWholeHexadecimal(std::string_view text)
{
    text = trimmed(text);
    const bool negative = takeSign(text);
    // A bare "0x" keeps its prefix; from_chars then stops at the x and the end check refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty())
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    // "-10" is read as 16 and becomes FFFFFFF0.
    return negative ? 0u - value : value;
}

} // namespace web
