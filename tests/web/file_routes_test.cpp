/*
 * Checks what the web server may hand out from disk and from its built-in tables, and in what
 * form. Names are tested first as plain strings, for their content type and for whether they stay
 * in their folder. The fixture with symbolic links then tests the same boundary on a real file
 * system, first at the function that opens files and then through the log pages and the web folder
 * route that send replies. The last tests compare a generated frameset page with its full text and
 * check the layout of the embedded file tables.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/platform/temp_dir.h"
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
    // The match is on the end of the name, is case-sensitive and needs something before the
    // ending: ".json" alone has no type. A query string is not stripped, so "index.html?v=2" finds
    // nothing and callers have to pass the bare name.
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
    // The classic lookup takes a whole request path and has its own set of endings: it knows .gif
    // but, unlike the lookup above, not .ico.
    EXPECT_STREQ(classicContentType("/image/web__s.gif"), "image/gif");
    EXPECT_STREQ(classicContentType("/files/AboutQuillmuxDecoder.html"), "text/html; charset=UTF-8");
    EXPECT_EQ(classicContentType("/image/favicon.ico"), nullptr);
}

TEST(ContentTypes, NamesThatLeaveTheirFolderAreRefused)
{
    // Two dots count only as a complete path segment, so "a..b.json" passes. Percent signs are not
    // decoded here: "%2e%2e" is taken as an ordinary folder name, so decoding has to come before
    // this check, not after it.
    for (const char* name : {"index.html", "js/app.js", "a..b.json", "%2e%2e/x.json"})
        EXPECT_TRUE(isConfinedName(name)) << name;
    // Refusal does not depend on where the path would end up: "a/.." is refused although it climbs
    // no higher than its start. Empty and "." segments, backslashes and control characters are
    // refused as well.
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
    // The timestamp takes 23 characters and the level is normally right-aligned in the next 9,
    // which is why the padding varies. The last row has no padding at all and must still be
    // recognised as a warning. A line with no level gets the same colour as an error.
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
    // Upper case is accepted, and so is .txt beside .log. The refused names below include one with
    // the right ending but another beginning, and one with the right beginning but no ending.
    for (const char* name : {"quillmux_2024-01-01_10-15-30.log", "QUILLMUX.TXT"})
        EXPECT_TRUE(isViewableLogName(name)) << name;
    for (const char* name : {"../Quillmux.ini", "quillmux/../../etc/passwd", "quillmux..log", "other.log",
                             "quillmux%2f..", "quillmux log", ""})
        EXPECT_FALSE(isViewableLogName(name)) << name;
}

// A folder served to the web (log folder, ".web" folder) with links in it
// that point at the settings file beside it and at /etc/passwd.
class LinkedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key is a marker: the tests below search whole replies for it to show that the
        // settings file did not leak through a link.
        settings_ = root_.write("Quillmux.ini", "[Stream]\nKey=secret-stream-key\n");
        root_.write("served/quillmux_2024-01-01_10-00-00.log", "2024-01-01 10:00:00.000     info: started\n");
        root_.write("served/css/site.css", "body{}");
        // Has to be set before the first link() call, which builds its paths from it.
        folder_ = root_.file("served");
        link(settings_, "quillmux_settings.log");
        link("/etc/passwd", "quillmux_passwd.log");
        link(settings_, "settings.css");
        // A link to a folder puts the link in the middle of "etc/passwd". Refusing links at the
        // last path component alone would not catch that.
        link("/etc", "etc");
        link(folder_ + "/quillmux_2024-01-01_10-00-00.log", "quillmux_inside_link.log");
    }
    void link(const std::string& target, const std::string& name)
    {
        // ASSERT_ macros need a function returning void. A failure here leaves only this helper,
        // but GoogleTest then skips the test body, so no test runs on a folder with links missing.
        ASSERT_EQ(::symlink(target.c_str(), (folder_ + "/" + name).c_str()), 0) << name;
    }

    testing_support::TempDir root_;
    std::string settings_;
    std::string folder_;
};

TEST_F(LinkedFolder, OnlyRegularFilesReallyInsideOpen)
{
    for (const char* name : {"quillmux_2024-01-01_10-00-00.log", "css/site.css"}) {
        // A descriptor of 0 or above belongs to the caller, who must close it; -1 means refused.
        const int fd = openRegularFileInside(folder_, name);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0)
            ::close(fd);
    }
    // Links are refused wherever they point, even at a file of the folder;
    // so are folders and names that climb out.
    for (const char* name : {"quillmux_settings.log", "quillmux_passwd.log", "settings.css", "etc/passwd",
                             "quillmux_inside_link.log", "css", "../Quillmux.ini"})
        EXPECT_EQ(openRegularFileInside(folder_, name), -1) << name;
    // The folder itself may be reached through a link.
    const std::string folderLink = root_.file("served-link");
    ASSERT_EQ(::symlink(folder_.c_str(), folderLink.c_str()), 0);
    const int fd = openRegularFileInside(folderLink, "css/site.css");
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
}

TEST_F(LinkedFolder, LogPagesShowNeitherTheSettingsNorPasswd)
{
    webtest::CapturedReply list;
    writeLogFileList(list.writer(), folder_);
    // take() is called once and its result kept, since several searches run on the same reply.
    const std::string listed = list.take();
    EXPECT_NE(listed.find("quillmux_2024-01-01_10-00-00.log"), std::string::npos);
    EXPECT_EQ(listed.find("quillmux_settings.log"), std::string::npos);
    EXPECT_EQ(listed.find("quillmux_passwd.log"), std::string::npos);
    EXPECT_EQ(listed.find("quillmux_inside_link.log"), std::string::npos);

    // Both names are formed like real log names, so the name alone gives no reason to refuse them;
    // the 404 has to come from the file being a link.
    for (const char* name : {"quillmux_settings.log", "quillmux_passwd.log"}) {
        webtest::CapturedReply page;
        writeLogFilePage(page.writer(), folder_, name, false);
        const std::string shown = page.take();
        EXPECT_TRUE(shown.starts_with("HTTP/1.0 404")) << name;
        EXPECT_EQ(shown.find("secret-stream-key"), std::string::npos) << name;
        // "root:" is how the first line of /etc/passwd usually begins, so it stands for that
        // file's content.
        EXPECT_EQ(shown.find("root:"), std::string::npos) << name;
    }
    webtest::CapturedReply page;
    writeLogFilePage(page.writer(), folder_, "quillmux_2024-01-01_10-00-00.log", false);
    EXPECT_NE(page.take().find("started"), std::string::npos);
}

TEST_F(LinkedFolder, WebFolderServesNoLinkedFile)
{
    FileRouteSettings files;
    files.webFolderPresent = true;
    files.webFolder = folder_;
    webtest::CapturedReply linked;
    serveWebFile(linked.writer(), files, "settings.css", "text/css");
    const std::string linkedReply = linked.take();
    EXPECT_EQ(linkedReply.find("secret-stream-key"), std::string::npos);
    // Shows that the folder is really being served. Without this request, the check above would
    // also pass if no file were sent at all.
    webtest::CapturedReply own;
    serveWebFile(own.writer(), files, "css/site.css", "text/css");
    EXPECT_NE(own.take().find("body{}"), std::string::npos);
}

TEST(FixedPages, FramesetPiecesForASessionId)
{
    webtest::CapturedReply captured;
    writeFramesetPieces(captured.writer(), 12345);
    std::string page = captured.take();
    // The script that fits the menu column to the menu (run in the browser
    // run) is left out of the comparison; the menu frame calls it on load.
    const auto fitFrom = page.find("<script type=\"text/javascript\">\nfunction fitMenu(frame)");
    const auto fitEnd = page.find("</script>\n", fitFrom);
    // Covers both searches: if the start of the script is not found, the second search begins at
    // npos and returns npos too. Without this stop, erase() would be given a meaningless range.
    ASSERT_NE(fitEnd, std::string::npos);
    // The 10 is the length of "</script>" plus its newline, so the text after the script joins up
    // with no blank line.
    page.erase(fitFrom, fitEnd + 10 - fitFrom);
    const std::string left = "  <FRAME src=\"left/?12345\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                             "name=\"left\" scrolling=\"no\" noresize onload=\"fitMenu(this)\">\n";
    const std::string right = "    <FRAME src=\"empty/?12345\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                              "name=\"right\" scrolling=\"auto\" noresize>\n";
    // The 119 includes the line feed and the five digits of 12345; a session id of another length
    // changes it.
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
    // Each offset must equal the sum of the lengths before it, starting at 0: with lengths 10 and
    // 5, the third file starts at 15. A gap or overlap would make a file's bytes begin in the
    // wrong place.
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
    // Fatal on a mismatch, because the checks below read the first 6 bytes and index 42, the last
    // one.
    ASSERT_EQ(spacer.size(), 43u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(spacer.data()), 6), "GIF89a");
    EXPECT_EQ(spacer[42], 0x3B); // the GIF trailer
    EXPECT_EQ(web::classicFileTable.find("missing.png").data(), nullptr);
}

} // namespace
