#pragma once
// The log pages: "/log/" lists the program's log files, newest first;
// "/log/<name>" shows one of them, each line coloured by its level.
//
// Only names the list can offer are shown: a name of letters, digits, "_",
// "-" and "." that begins with "quillmux" (any case), no "..", naming a
// regular file directly inside the log folder (never through a link). Everything put into the page
// (names, lines) is HTML-escaped.
#include <string>
#include <string_view>

#include "web/reply_writer.h"

namespace web {

inline constexpr std::size_t kLogDisplayLine = 256;
// A longer file shows its first part and a line saying it was cut.
inline constexpr long long kMaxLogViewBytes = 32LL * 1024 * 1024;

struct LogLineStyle {
    const char* colour;
    const char* open;
    const char* close;
};

// Colour and bold markers of one display line, from fixed columns.
LogLineStyle chooseLogLineStyle(std::string_view line);

// Appends `text` to `out` with & < > " ' replaced by entities.
void appendHtmlEscaped(std::string& out, std::string_view text);

bool isViewableLogName(std::string_view name);

// The list page body (after the caller's 200 header).
void writeLogFileList(ReplyWriter& reply, const std::string& logFolder);

// The whole reply for one log file, header included. `pauseEvery32Lines`
// spaces out the sends of long files by 1 ms.
void writeLogFilePage(ReplyWriter& reply, const std::string& logFolder, std::string_view name,
                      bool pauseEvery32Lines = true);

} // namespace web
