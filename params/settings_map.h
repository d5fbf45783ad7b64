#pragma once
// The settings file as plain data: sections of "key=value" lines, both kept
// in byte order, and the conversions between that map and the file's bytes.
// Nothing here knows about parameters; settings_file.h walks them.
//
// File format: 8-bit text, no byte-order mark, no comments, no blank lines;
// each section is a line "[" name "]" followed by its "key=value" lines; the
// value runs to the end of the line; lines end in CR LF, the last one too.
#include <cstddef>
#include <functional>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

// std::string compares through char_traits<char>, which orders bytes as
// unsigned values (0x80 and above after ASCII) and puts a prefix first:
// exactly the order the file is written in. The maps look names up as they
// come (a parameter's name is a C string) without making a string first.
//
// The maps take their memory from a memory resource: a map built from a
// std::pmr::memory_resource* keeps its nodes, names and values there, down
// to the nested maps and strings. A map that holds tens of lines then costs
// one allocation instead of three for every line (see SettingsArena);
// without a resource it uses the heap as any map does.
using SettingsText = std::pmr::string;
using SettingsSection = std::pmr::map<SettingsText, SettingsText, std::less<>>;
using SettingsMap = std::pmr::map<SettingsText, SettingsSection, std::less<>>;

// Memory for the maps of one load or save: taken from a buffer first, from
// the heap in growing blocks when the buffer is full, and given back all at
// once when the arena goes (or release() is called). Only for maps that do
// not outlive it. Under AddressSanitizer the buffer is watched as the heap
// is: only the blocks handed out are addressable, so a read past a name or
// value is still reported although they all sit in one buffer.
class SettingsArena : public std::pmr::memory_resource {
public:
    // In a buffer of the arena's own, enough for our own settings file
    // (about 6 KB of map for its 43 lines).
    SettingsArena() : SettingsArena(ownBuffer_, sizeof ownBuffer_) {}
    // In the caller's buffer, which must outlive the arena.
    SettingsArena(char* buffer, std::size_t size);
    ~SettingsArena() override;
    SettingsArena(const SettingsArena&) = delete;
    SettingsArena& operator=(const SettingsArena&) = delete;

    std::pmr::memory_resource* resource() { return this; }
    // Gives back everything the maps took; none of them may be used after.
    void release();

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    char* buffer_;
    std::size_t size_;
    alignas(std::max_align_t) char ownBuffer_[8192];
    std::pmr::monotonic_buffer_resource arena_;
};

// The file text of a map: sections in byte order, keys in byte order, CR LF
// after every line. An empty map gives an empty text. Values are written as
// they stand; the caller makes sure none holds a line break (see
// escapeTextValue and keepOnOneLine).
void serializeSettingsMap(const SettingsMap& map, std::string& out);

// Text values are stored with every backslash doubled and every line break
// written as backslash + "n", so a text can never add lines to the file. A
// CR LF pair or a lone CR counts as one line break (it reads back as LF).
// Returns the text, changed in place.
std::string& escapeTextValue(std::string& text);

// Undoes escapeTextValue in place: backslash + "n" becomes a line feed, a
// doubled backslash becomes one, and a backslash before anything else (or at
// the end) stays as it is. Returns the text.
std::string& unescapeBackslashes(std::string& text);

// For texts that are not unescaped on reading (numbers, choices, names):
// every CR or LF becomes a blank, so the line cannot be split.
std::string& keepOnOneLine(std::string& text);

// Where the first CR or LF in `text` is, or npos. Searched with memchr,
// which is far cheaper per byte than a loop of our own.
std::size_t findLineBreak(std::string_view text);

// Longest stretch of a line the reader takes at once; a longer line is read as
// several lines, each stretch on its own.
inline constexpr std::size_t kSettingsReadLimit = 32767;

// Reads settings text into a map, line by line: the current section starts
// as the empty name; a line starting with "[" selects the section up to the
// first "]" (the empty name when there is none); any other line with an "="
// stores map[section][text before it] = text after it, untrimmed, the later
// of two equal keys winning; other lines are ignored. Trailing CRs and LFs
// of a line are removed. Never fails. The parser can be fed in chunks.
class SettingsTextParser {
public:
    // The line being read lives in the map's memory too.
    explicit SettingsTextParser(SettingsMap& map) : map_(map), section_(map.get_allocator()), line_(map.get_allocator())
    {
    }

    void feed(std::string_view bytes);
    // Takes the last line when the text does not end with a line feed.
    void finish();

    // Lines that were not used: without "=" and not empty, or section
    // headers without "]". Counted for the operator's log line.
    std::size_t ignoredLines() const { return ignoredLines_; }
    // 1-based number of the first such line, 0 when there was none.
    std::size_t firstIgnoredLine() const { return firstIgnoredLine_; }
    // After finish(): the text ended inside a line (a file cut short, often).
    bool endedInsideALine() const { return unterminated_; }

private:
    void takeLine();

    SettingsMap& map_;
    SettingsText section_;
    SettingsSection* sectionEntries_ = nullptr; // map_[section_] once a key of it was read
    SettingsText line_;
    std::size_t lineNumber_ = 0;
    std::size_t ignoredLines_ = 0;
    std::size_t firstIgnoredLine_ = 0;
    bool afterCr_ = false;
    bool unterminated_ = false;
};

// Convenience for a whole text in memory.
void parseSettingsText(std::string_view text, SettingsMap& map);

// map[name], looked up without making a text unless the entry is new; a new
// entry takes its memory from the map's resource.
template <class Map>
typename Map::mapped_type& settingsEntryOf(Map& map, std::string_view name)
{
    // One walk down the tree, whether the entry is new or not.
    const auto at = map.lower_bound(name);
    if (at != map.end() && std::string_view(at->first) == name)
        return at->second;
    return map.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
        ->second;
}

// The stored text for section and key, or the fallback when either is missing.
std::string_view settingValue(const SettingsMap& map, std::string_view section, std::string_view key,
                              std::string_view fallback);

// Whether text values of this map are to be unescaped. Files may carry a
// "Software version" in the section "Preset info" (this program never writes
// one): text values of versions from 9.7 on, and of files without a version,
// are unescaped; older versions stored them as they were.
bool textValuesAreEscaped(const SettingsMap& map);
