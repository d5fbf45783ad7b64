/*
 * Builds the HTML list of log files and the page that shows one of them. The list page sends only
 * body text, while the file page checks the name, opens the file and then sends either a 404 or a
 * 200 header itself. The file is read byte by byte into display lines, and each is coloured,
 * escaped and sent before the next is gathered, so memory use does not grow with the file.
 */
#include "web/log_pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "web/file_routes.h"

namespace web {
namespace {

constexpr std::string_view kPrefix = "quillmux";

bool hasLogPrefix(std::string_view name)
{
    // The size test must come first: a string_view need not be terminated, and strncasecmp may
    // read eight characters.
    return name.size() >= kPrefix.size() && ::strncasecmp(name.data(), kPrefix.data(), kPrefix.size()) == 0;
}

// Past the end this gives a NUL, which matches no level letter, so short lines need no length
// checks.
char at(std::string_view line, std::size_t position) { return position < line.size() ? line[position] : '\0'; }

} // namespace

LogLineStyle chooseLogLineStyle(std::string_view line)
{
    if (at(line, 0) == '-' && at(line, 1) == '-')
        return {"#000000", "<b>", "</b>"};
    const char* colour;
    switch (at(line, 23)) {
    case 'c':
        colour = "#FF0000";
        break;
    case 'd':
        colour = "#A0A0A0";
        break;
    case 'i':
        colour = "#009F00";
        break;
    case 't':
        colour = "#808080";
        break;
    case 'w':
        colour = "#DF6F00";
        break;
    default:
        colour = "#0000FF";
        break;
    }
    // These columns, counted from 0, override the choice made from column 23, and the first match
    // wins: 'd' at 23 with 'w' at 25 gives #DF6F00. A line too short to reach column 23 keeps the
    // default #0000FF.
    if (at(line, 24) == 'c')
        colour = "#FF0000";
    else if (at(line, 25) == 'w')
        colour = "#DF6F00";
    else if (at(line, 27) == 'd')
        colour = "#A0A0A0";
    else if (at(line, 27) == 't')
        colour = "#808080";
    else if (at(line, 28) == 'i')
        colour = "#009F00";
    return {colour, "", ""};
}

void appendHtmlEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
}

bool isViewableLogName(std::string_view name)
{
    if (!hasLogPrefix(name) || name.size() > 255 || name.find("..") != std::string_view::npos)
        return false;
    // A slash is not in this set, so an accepted name cannot hold a path into another folder.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

void writeLogFileList(ReplyWriter& reply, const std::string& logFolder)
{
    reply.sendText("Quillmux log files:<BR/>\n<BR/>\n");
    std::vector<std::string> names;
    // A folder that cannot be opened gives the same page with no entries.
    if (DIR* folder = ::opendir(logFolder.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view name = entry->d_name;
            if (!hasLogPrefix(name))
                continue;
            struct stat status {};
            // Only regular files: a link could show a file from anywhere.
            if (::fstatat(::dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(status.st_mode))
                names.emplace_back(name);
        }
        ::closedir(folder);
    }
    // Byte order (unsigned, as std::string compares); newest first with the
    // logger's fixed-width date and time in the names.
    std::sort(names.begin(), names.end());
    std::string line;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        line = "<a href=\"";
        appendHtmlEscaped(line, *it);
        line += "\">";
        appendHtmlEscaped(line, *it);
        line += "</a><BR/>\n";
        reply.sendText(line);
    }
    reply.sendText("<BR/>\nEnd of list.<BR/>");
}

void writeLogFilePage(ReplyWriter& reply, const std::string& logFolder, std::string_view name, bool pauseEvery32Lines)
{
    std::string text;
    // Overwrites `text` instead of appending, so it has to run before anything else is put there.
    auto heading = [&] {
        text = "Log file <b>";
        appendHtmlEscaped(text, name);
        text += "</b><BR/>\n<BR/><tt>\n";
    };
    FILE* file = nullptr;
    if (isViewableLogName(name)) {
        const int fd = openRegularFileInside(logFolder, name);
        if (fd >= 0)
            file = ::fdopen(fd, "r");
        // Once fdopen succeeds the stream owns the descriptor and fclose releases it; only after a
        // failure is it closed here.
        if (file == nullptr && fd >= 0)
            ::close(fd);
    }
    // A refused name and a file that will not open end in the same reply. No header has been sent
    // yet, so the status can still be 404.
    if (file == nullptr) {
        reply.sendText("HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n");
        reply.sendText(kNoCacheBlock);
        reply.sendText("\r\n");
        heading();
        text += "<font color=#FF0000><b>File not found</b></font> - ";
        appendHtmlEscaped(text, name);
        text += "<BR/>\n";
        reply.sendText(text);
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
    reply.sendHttpOkHeader("text/html; charset=UTF-8", false);
    heading();
    reply.sendText(text);

    std::string line;
    line.reserve(kLogDisplayLine);
    long long shown = 0;
    long long bytesRead = 0;
    // Sends what `line` holds as one display line and empties it for the next. The count covers
    // display lines, so a long file line cut in three counts as three towards the pause.
    auto show = [&] {
        const LogLineStyle style = chooseLogLineStyle(line);
        text = fmt::format("<font color=\"{}\">{}", style.colour, style.open);
        appendHtmlEscaped(text, line);
        text += style.close;
        text += "</font><BR/>\n";
        reply.sendText(text);
        line.clear();
        if (++shown % 32 == 0 && pauseEvery32Lines)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    int c;
    // The limit is tested before getc, so no more than kMaxLogViewBytes bytes are read, line ends
    // included. A broken connection also stops the loop.
    while (!reply.connection().broken() && bytesRead < kMaxLogViewBytes && (c = std::getc(file)) != EOF) {
        ++bytesRead;
        // CR and LF each end a line. For a CR LF pair the LF finds `line` empty and shows nothing,
        // and blank lines are dropped the same way.
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                show();
            continue;
        }
        // 600 characters without a line end come out as 256, 256 and 88, each piece coloured from
        // its own columns.
        if (line.size() == kLogDisplayLine)
            show(); // a long line continues on the next display line; nothing is lost
        line += static_cast<char>(c);
    }
    if (!line.empty())
        show(); // a last line without a line end
    if (bytesRead >= kMaxLogViewBytes)
        reply.sendText("<BR/>\n(The rest of this file is not shown: it is too long for the viewer.)");
    reply.sendText("<BR/>\nEnd of file.<BR/>");
}

} // namespace web
