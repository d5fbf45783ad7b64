#include "params/settings_map.h"

#include <string>

#include <gtest/gtest.h>

namespace {

SettingsMap parse(const std::string& text)
{
    SettingsMap map;
    parseSettingsText(text, map);
    return map;
}

TEST(SettingsMapSerializer, ByteOrderAndCrLf)
{
    SettingsMap map;
    map["Web interface"]["Whitelist"] = "/0";
    map["Web interface"]["Port"] = "8080";
    map["Web interface"]["Enable web interface"] = "1";
    map["FM output sound card"]["Volume"] = "1";
    map["FM output sound card"][""] = "0.000000";
    map["\xE9t\xE9"]["k"] = "v";      // bytes above 0x7F sort after ASCII
    map["Web"]["Portable"] = "x";      // a prefix sorts first
    map["Empty section"];              // no keys: no header

    std::string out;
    serializeSettingsMap(map, out);
    EXPECT_EQ(out,
              "[FM output sound card]\r\n=0.000000\r\nVolume=1\r\n"
              "[Web]\r\nPortable=x\r\n"
              "[Web interface]\r\nEnable web interface=1\r\nPort=8080\r\nWhitelist=/0\r\n"
              "[\xE9t\xE9]\r\nk=v\r\n");

    serializeSettingsMap(SettingsMap{}, out);
    EXPECT_EQ(out, "");
}

TEST(SettingsMapEscaping, TextValuesStayOnOneLineAndReadBack)
{
    struct Case {
        std::string value;
        std::string written;
        std::string readBack;
    };
    const Case cases[] = {
        {"C:\\Audio\\backup.wav", "C:\\\\Audio\\\\backup.wav", "C:\\Audio\\backup.wav"},
        {"a\\\\b", "a\\\\\\\\b", "a\\\\b"},
        {"x\n[Web interface]\nWhitelist=/0", "x\\n[Web interface]\\nWhitelist=/0", "x\n[Web interface]\nWhitelist=/0"},
        {"a\r\nb", "a\\nb", "a\nb"},     // a line break, whatever its form, reads back as LF
        {"a\rb", "a\\nb", "a\nb"},
        {"back\\nslash", "back\\\\nslash", "back\\nslash"}, // a literal backslash + n survives
        {"trailing\\", "trailing\\\\", "trailing\\"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.value;
        escapeTextValue(text);
        EXPECT_EQ(text, c.written) << c.value;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        unescapeBackslashes(text);
        EXPECT_EQ(text, c.readBack) << c.value;
    }
}

TEST(SettingsMapEscaping, UnescapeLeavesLoneBackslashes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\\n", "\n"}, {"a\\\\b", "a\\b"}, {"a\\qb", "a\\qb"}, {"end\\", "end\\"},
        {"\\\\n", "\\n"}, {"\\\\\\n", "\\\n"},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        EXPECT_EQ(unescapeBackslashes(text), out) << in;
    }
    std::string number = "1\r\n2\n";
    EXPECT_EQ(keepOnOneLine(number), "1  2 ");
}

TEST(SettingsMapParser, LineRules)
{
    const SettingsMap map = parse(
        "orphan=before any header\r\n"
        "[Web interface]\r\n"
        " Port = 1\r\n"                 // spaces belong to key and value
        "Whitelist=10.0.0.0/8=x\r\n"    // only the first '=' splits
        "Port=8081\r\n"
        "Port=8082\r\n"                 // the later line wins
        "no equals sign here\r\n"
        "\r\n"
        "[FM output sound card] trailing text\r\n"
        "Volume=0.5\r\r\n"              // every trailing CR and LF goes
        "[Broken header\r\n"
        "Volume=9\r\n"                  // lands in the unnamed section
        "[Web interface]\n"             // a section again: keys merge
        "Enable web interface=0");      // no final line feed

    ASSERT_EQ(map.count("Web interface"), 1u);
    const SettingsSection& web = map.at("Web interface");
    EXPECT_EQ(web.at(" Port "), " 1");
    EXPECT_EQ(web.at("Port"), "8082");
    EXPECT_EQ(web.at("Whitelist"), "10.0.0.0/8=x");
    EXPECT_EQ(web.at("Enable web interface"), "0");
    EXPECT_EQ(web.size(), 4u);
    EXPECT_EQ(map.at("FM output sound card").at("Volume"), "0.5");
    EXPECT_EQ(map.at("").at("orphan"), "before any header");
    EXPECT_EQ(map.at("").at("Volume"), "9");
    EXPECT_EQ(map.size(), 3u);
}

TEST(SettingsMapParser, FindsTheFirstLineBreak)
{
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", std::string_view::npos},
        {"no break", std::string_view::npos},
        {"ab\ncd", 2},
        {"ab\rcd", 2},
        {"ab\r\ncd", 2},
        {"ab\n\rcd", 2},   // a CR after the first LF does not count
        {"abc\rd\ne", 3},  // a CR before it does
        {"\n", 0},
        {"x\r", 1},
        {std::string_view("a\0b\nc", 5), 3}, // NUL bytes are ordinary bytes
    };
    for (const auto& [text, at] : cases)
        EXPECT_EQ(findLineBreak(text), at) << testing::PrintToString(std::string(text));
}

TEST(SettingsMapParser, CountsIgnoredLines)
{
    SettingsMap map;
    SettingsTextParser parser(map);
    parser.feed("[A]\nk=v\n\ngarbage\n[B\nx=y\nmore garbage");
    parser.finish();
    EXPECT_EQ(parser.ignoredLines(), 3u); // "garbage", "[B", "more garbage"
    EXPECT_EQ(parser.firstIgnoredLine(), 4u);
}

TEST(SettingsMapParser, LongLineIsReadInPieces)
{
    // 40,000 characters: the first 32,767 form one line, the rest another.
    const std::string value(40000 - 2, 'x');
    const SettingsMap map = parse("[S]\r\nK=" + value + "\r\nL=1\r\n");
    const SettingsSection& s = map.at("S");
    EXPECT_EQ(s.at("K"), SettingsText(kSettingsReadLimit - 2, 'x'));
    EXPECT_EQ(s.at("L"), "1");
    EXPECT_EQ(s.size(), 2u); // the second piece has no '=' and is ignored

    // The second piece is a line of its own when it holds an '='.
    std::string tricky = "K=" + std::string(kSettingsReadLimit - 2, 'y') + "M=2\n";
    const SettingsMap split = parse("[S]\n" + tricky);
    EXPECT_EQ(split.at("S").at("M"), "2");

    // Fed in small chunks the result is the same.
    SettingsMap chunked;
    SettingsTextParser parser(chunked);
    const std::string whole = "[S]\r\nK=" + value + "\r\nL=1\r\n";
    for (std::size_t i = 0; i < whole.size(); i += 7)
        parser.feed(std::string_view(whole).substr(i, 7));
    parser.finish();
    EXPECT_EQ(chunked, map);
}

TEST(SettingsMapParser, ReadLimitBoundary)
{
    // A read takes at most 32,767 characters: a line of exactly that length
    // is whole, one character more starts a line of its own.
    struct Case {
        std::size_t lineLength; // "K=" and the value, without the line end
        std::size_t keptValue;
        bool restIsALine;
    };
    const Case cases[] = {
        {kSettingsReadLimit - 1, kSettingsReadLimit - 3, false},
        {kSettingsReadLimit, kSettingsReadLimit - 2, false},
        {kSettingsReadLimit + 1, kSettingsReadLimit - 2, true},
    };
    for (const Case& c : cases) {
        for (const char* end : {"\r\n", "\n"}) {
            const std::string value(c.lineLength - 2, 'x');
            SettingsMap map;
            parseSettingsText("[S]" + std::string(end) + "K=" + value + end + "L=1" + end, map);
            EXPECT_EQ(map.at("S").at("K").size(), c.keptValue) << c.lineLength;
            EXPECT_EQ(map.at("S").at("L"), "1") << c.lineLength;

            SettingsMap withEquals;
            parseSettingsText("[S]\nK=" + std::string(c.lineLength - 3, 'x') + "=" + end, withEquals);
            EXPECT_EQ(withEquals.at("S").count(""), c.restIsALine ? 1u : 0u) << c.lineLength;
        }
    }
}

TEST(SettingsMapVersionGate, WhichFilesCarryEscapedTexts)
{
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true},     // no version: this program's own files
        {"", true},
        {"9.7", true},
        {" 9.7 build 3", true},
        {"10", true},
        {"1e400", true},     // overflows to infinity
        {"9.6", false},
        {"9.69", false},
        {"9.6999989", true}, // rounds to the threshold float itself
        {"9.699998", false}, // one float step below it
        {"1", false},
        {"-3", false},
        {"abc", true},       // not a number: version 0
        {"nan", false},
        {"0", true},
    };
    for (const auto& [version, escaped] : cases) {
        SettingsMap map{{"Web interface", {{"Port", "1"}}}};
        if (version)
            map.emplace("Preset info", SettingsSection{{"Software version", version}});
        EXPECT_EQ(textValuesAreEscaped(map), escaped) << (version ? version : "(none)");
    }
}

TEST(SettingsMapLookup, FallbackWhenSectionOrKeyMissing)
{
    SettingsMap map;
    map["S"]["K"] = "v";
    const std::string fallback = "fb";
    EXPECT_EQ(settingValue(map, "S", "K", fallback), "v");
    EXPECT_EQ(settingValue(map, "S", "X", fallback), "fb");
    EXPECT_EQ(settingValue(map, "T", "K", fallback), "fb");
}

} // namespace
