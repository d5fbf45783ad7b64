#include "params/settings_map.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

namespace {

// Blocks start on AddressSanitizer's 8-byte granules, as heap blocks do, so
// poisoning one never touches its neighbour.
constexpr std::size_t kGranule = 8;

std::size_t blockAlignment(std::size_t alignment)
{
    return alignment > kGranule ? alignment : kGranule;
}

} // namespace

SettingsArena::SettingsArena(char* buffer, std::size_t size) : buffer_(buffer), size_(size), arena_(buffer, size)
{
    ASAN_POISON_MEMORY_REGION(buffer_, size_);
}

SettingsArena::~SettingsArena()
{
    // The buffer may be on the stack, which later calls use again.
    ASAN_UNPOISON_MEMORY_REGION(buffer_, size_);
}

void SettingsArena::release()
{
    arena_.release();
    ASAN_POISON_MEMORY_REGION(buffer_, size_);
}

void* SettingsArena::do_allocate(std::size_t bytes, std::size_t alignment)
{
    void* block = arena_.allocate(bytes, blockAlignment(alignment));
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    return block;
}

void SettingsArena::do_deallocate(void* block, std::size_t bytes, std::size_t alignment)
{
    ASAN_POISON_MEMORY_REGION(block, bytes); // a use after it was given back is reported too
    arena_.deallocate(block, bytes, blockAlignment(alignment));
}

void serializeSettingsMap(const SettingsMap& map, std::string& out)
{
    out.clear();
    // One allocation for the whole text instead of one per doubling.
    std::size_t length = 0;
    for (const auto& [section, keys] : map) {
        length += section.size() + 4;
        for (const auto& [key, value] : keys)
            length += key.size() + value.size() + 3;
    }
    out.reserve(length);
    for (const auto& [section, keys] : map) {
        if (keys.empty())
            continue; // a section exists only through its keys
        out += '[';
        out += section;
        out += "]\r\n";
        for (const auto& [key, value] : keys) {
            out += key;
            out += '=';
            out += value;
            out += "\r\n";
        }
    }
}

std::string& escapeTextValue(std::string& text)
{
    if (text.find_first_of("\\\r\n") == std::string::npos)
        return text; // most texts: nothing to escape, nothing to copy
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i; // CR LF is one line break
        } else {
            escaped += c;
        }
    }
    text.swap(escaped);
    return text;
}

std::string& unescapeBackslashes(std::string& text)
{
    std::size_t q = text.find('\\');
    while (q != std::string::npos) {
        if (q + 1 < text.size() && text[q + 1] == 'n')
            text.replace(q, 2, 1, '\n');
        else if (q + 1 < text.size() && text[q + 1] == '\\')
            text.erase(q, 1);
        q = text.find('\\', q + 1);
    }
    return text;
}

std::string& keepOnOneLine(std::string& text)
{
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

std::size_t findLineBreak(std::string_view text)
{
    if (text.empty())
        return std::string_view::npos; // its data() may be null, which memchr must not see
    const void* lf = std::memchr(text.data(), '\n', text.size());
    // A CR counts only before the first LF, so each byte is looked at at
    // most twice.
    const std::size_t before = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data())
                                             : text.size();
    const void* cr = std::memchr(text.data(), '\r', before);
    if (cr != nullptr)
        return static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
    return lf != nullptr ? before : std::string_view::npos;
}

void SettingsTextParser::feed(std::string_view bytes)
{
    // CR, LF and CR LF all end a line: files edited on other systems
    // must not read as one long line. The text between line ends is taken
    // in runs, not byte by byte.
    while (!bytes.empty()) {
        const char c = bytes.front();
        if (c == '\r' || c == '\n') {
            const bool lfAfterCr = c == '\n' && afterCr_;
            afterCr_ = c == '\r';
            bytes.remove_prefix(1);
            if (!lfAfterCr)
                takeLine();
            continue;
        }
        afterCr_ = false;
        const std::size_t end = std::min(findLineBreak(bytes), bytes.size());
        const std::size_t room = kSettingsReadLimit - line_.size();
        const std::size_t run = std::min(end, room);
        line_.append(bytes.substr(0, run));
        bytes.remove_prefix(run);
        if (line_.size() == kSettingsReadLimit)
            takeLine();
    }
}

void SettingsTextParser::finish()
{
    unterminated_ = !line_.empty();
    if (!line_.empty())
        takeLine();
}

void SettingsTextParser::takeLine()
{
    ++lineNumber_;
    while (!line_.empty() && (line_.back() == '\r' || line_.back() == '\n'))
        line_.pop_back();

    bool used = true;
    if (!line_.empty() && line_.front() == '[') {
        const std::size_t close = line_.find(']');
        if (close == std::string::npos) {
            // The keys that follow land in the unnamed section, which no
            // parameter reads, until the next complete header.
            section_.clear();
            used = false;
        } else {
            section_.assign(std::string_view(line_).substr(1, close - 1));
        }
        sectionEntries_ = nullptr;
    } else {
        const std::size_t equals = line_.find('=');
        if (equals != std::string::npos) {
            // The section is looked up once for all its lines.
            if (sectionEntries_ == nullptr)
                sectionEntries_ = &settingsEntryOf(map_, section_);
            const std::string_view line(line_);
            const std::string_view key = line.substr(0, equals);
            const std::string_view value = line.substr(equals + 1);
            settingsEntryOf(*sectionEntries_, key).assign(value);
        } else {
            used = line_.empty();
        }
    }
    if (!used) {
        ++ignoredLines_;
        if (firstIgnoredLine_ == 0)
            firstIgnoredLine_ = lineNumber_;
    }
    line_.clear();
}

void parseSettingsText(std::string_view text, SettingsMap& map)
{
    SettingsTextParser parser(map);
    parser.feed(text);
    parser.finish();
}

std::string_view settingValue(const SettingsMap& map, std::string_view section, std::string_view key,
                              std::string_view fallback)
{
    const auto s = map.find(section);
    if (s == map.end())
        return fallback;
    const auto k = s->second.find(key);
    return k == s->second.end() ? fallback : k->second;
}

bool textValuesAreEscaped(const SettingsMap& map)
{
    const std::string_view text = settingValue(map, "Preset info", "Software version", {});
    float version = 0.0f;
    if (!text.empty()) {
        // The number the text begins with, after leading white space, as the
        // C conversion reads it but independent of the locale.
        std::size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
            ++i;
        if (i < text.size() && text[i] == '+')
            ++i;
        double parsed = 0.0;
        const auto result = std::from_chars(text.data() + i, text.data() + text.size(), parsed);
        if (result.ec == std::errc::result_out_of_range) // overflow or underflow: as strtod has it
            parsed = std::strtod(std::string(text.substr(i)).c_str(), nullptr);
        version = result.ec == std::errc() || result.ec == std::errc::result_out_of_range
                      ? static_cast<float>(parsed)
                      : 0.0f;
    }
    // One float step below the float nearest to 9.7, so 9.7 itself passes;
    // a NaN fails both tests.
    const float escapedFrom = std::bit_cast<float>(std::uint32_t{0x411B3332});
    return version == 0.0f || version >= escapedFrom;
}
