#include <string>

#include <gtest/gtest.h>

#include "support/web/http_client.h"
#include "web/file_routes.h"
#include "web/fixed_pages.h"
#include "web/log_pages.h"

using namespace web;

namespace {

TEST(ContentTypes, ByEndingInTableOrder)
{
    struct Case {
        const char* name;
        const char* type; // nullptr: no ending of the table
    };
    const Case cases[] = {
        {"index.html", "text/html; charset=UTF-8"},
        {"js/encoding.js", "application/javascript; charset=UTF-8"},
        {"a.less", "text/css; charset=UTF-8"},
        {"css/styles.css", "text/css"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"favicon.ico", "image/x-icon"},
        {"images/logo.svg", "image/svg+xml"},
        {"layout.json", "application/json"},
        {"f.woff", "application/font-woff"},
        {"f.ttf", "application/octet-stream"},
        {"f.eot", "application/vnd.ms-fontobject"},
        {"x.map", "application/x-navimap"},
        {"f.woff2", "application/font-woff2"},
        {".json", nullptr},
        {"INDEX.HTML", nullptr},
        {"index.html?v=2", nullptr},
        {"notes.txt", nullptr},
    };
    for (const auto& c : cases) {
        const char* type = contentTypeForName(c.name);
        if (c.type == nullptr) {
            EXPECT_EQ(type, nullptr) << c.name;
        } else {
            EXPECT_STREQ(type, c.type) << c.name;
        }
    }
    EXPECT_STREQ(classicContentType("/image/web__s.gif"), "image/gif");
    EXPECT_STREQ(classicContentType("/files/AboutQuillmuxDecoder.html"), "text/html; charset=UTF-8");
    EXPECT_EQ(classicContentType("/image/favicon.ico"), nullptr);
}

TEST(ContentTypes, NamesThatLeaveTheirFolderAreRefused)
{
    for (const char* name : {"index.html", "js/app.js", "a..b.json", "%2e%2e/x.json"})
        EXPECT_TRUE(isConfinedName(name)) << name;
    for (const char* name : {"", "/etc/x.json", "../x.json", "a/../../x.json", "a//b.json", "./a.json", "a\\..\\b.json",
                             "a/..", "..", "a\x01.json"})
        EXPECT_FALSE(isConfinedName(name)) << name;
}

TEST(LogViewer, LineColoursByLevel)
{
    struct Case {
        const char* line;
        const char* colour;
        bool bold;
    };
    const Case cases[] = {
        {"2024-01-02 10:11:12.345    debug: x", "#A0A0A0", false},
        {"2024-01-02 10:11:12.345    trace: x", "#808080", false},
        {"2024-01-02 10:11:12.345     info: x", "#009F00", false},
        {"2024-01-02 10:11:12.345  warning: x", "#DF6F00", false},
        {"2024-01-02 10:11:12.345    error: x", "#0000FF", false},
        {"2024-01-02 10:11:12.345 critical: x", "#FF0000", false},
        {"--------Trace", "#000000", true},
        {"short line", "#0000FF", false},
        {"2024-01-02 10:11:12.345warning: first stage", "#DF6F00", false},
    };
    for (const auto& c : cases) {
        const LogLineStyle style = chooseLogLineStyle(c.line);
        EXPECT_STREQ(style.colour, c.colour) << c.line;
        EXPECT_EQ(std::string(style.open) == "<b>", c.bold) << c.line;
    }
}

TEST(LogViewer, OnlyNamesTheListOffers)
{
    for (const char* name : {"quillmux_2024-01-01_10-15-30.log", "QUILLMUX.TXT"})
        EXPECT_TRUE(isViewableLogName(name)) << name;
    for (const char* name : {"../Quillmux.ini", "quillmux/../../etc/passwd", "quillmux..log", "other.log",
                             "quillmux%2f..", "quillmux log", ""})
        EXPECT_FALSE(isViewableLogName(name)) << name;
}

TEST(FixedPages, FramesetPiecesForASessionId)
{
    webtest::CapturedReply captured;
    writeFramesetPieces(captured.writer(), 12345);
    const std::string page = captured.take();
    const std::string left = "  <FRAME src=\"left/?12345\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                             "name=\"left\" scrolling=\"no\" noresize>\n";
    const std::string right = "    <FRAME src=\"empty/?12345\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                              "name=\"right\" scrolling=\"auto\" noresize>\n";
    EXPECT_EQ(left.size(), 113u);
    EXPECT_EQ(right.size(), 119u);
    const std::string expected =
        "<html>\n<head>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
        "user-scalable=no\" />\n<title>Karvex Quillmux Decoder web interface</title>\n<script "
        "type=\"text/javascript\">var top_gui_index = -1;var right_gui_index = -1;</script></head>\n<FRAMESET "
        "ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n" +
        left +
        "  <FRAME src=\"/html/Karvex/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
        "name=\"white\" scrolling=\"no\" noresize>\n" +
        right +
        "</FRAMESET>\n<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n</html>\n";
    EXPECT_EQ(page, expected);
}

} // namespace

namespace {

// The tables the build makes from web/files/: offsets follow the lengths,
// names are unique, and the bytes are the files' bytes.
TEST(EmbeddedFiles, TablesBuiltFromTheFilesFolder)
{
    for (const web::EmbeddedFileTable* table : {&web::modernFileTable, &web::classicFileTable}) {
        int32_t offset = 0;
        for (int i = 0; i < table->count; ++i) {
            EXPECT_EQ(table->offsets[i], offset) << table->names[i];
            offset += table->lengths[i];
            for (int j = 0; j < i; ++j)
                EXPECT_STRNE(table->names[i], table->names[j]);
        }
    }
    const auto spacer = web::classicFileTable.find("web__s.gif");
    ASSERT_EQ(spacer.size(), 43u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(spacer.data()), 6), "GIF89a");
    EXPECT_EQ(spacer[42], 0x3B); // the GIF trailer
    EXPECT_EQ(web::classicFileTable.find("missing.png").data(), nullptr);
}

} // namespace
