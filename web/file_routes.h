#pragma once
// File routes: the modern interface's files (embedded, or replaced one by one
// from a ".web" folder), the classic interface's embedded files, and the
// "/html/" files of the working folder.
//
// Names are taken as they arrive (no percent-decoding). A name that could
// leave its folder is refused: a leading "/", an empty, "." or ".." segment,
// a backslash or a control character. Files on disk are served only when
// they are regular files no larger than kMaxDiskFileBytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "web/embedded_files.h"
#include "web/reply_writer.h"

namespace web {

inline constexpr int64_t kMaxDiskFileBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kForbiddenReply =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";

// The content type of the first matching ending (the name must be longer
// than the ending; case-sensitive), or nullptr.
const char* contentTypeForName(std::string_view name);

// The content type of a classic file from its path's last character, or
// nullptr (no header is sent then).
const char* classicContentType(std::string_view path);

// Whether a relative name stays inside its folder.
bool isConfinedName(std::string_view name);

// Opens `folder`/`name` read-only when it is a regular file really inside
// `folder`: no symbolic link is followed on the way from the folder (the
// folder itself may be reached through one), and the opened file's resolved
// path is checked to lie under the folder's. Returns the descriptor, or -1.
int openRegularFileInside(const std::string& folder, std::string_view name);

// Sends `folder`/`name`, a regular file inside the folder (see
// openRegularFileInside) of at most kMaxDiskFileBytes, after `header` (sent
// only once the file opened); false when it could not be opened (nothing
// sent then).
bool sendDiskFile(ReplyWriter& reply, const std::string& folder, std::string_view name, std::string_view header);

struct FileRouteSettings {
    const EmbeddedFileTable* modern = &modernFileTable;
    const EmbeddedFileTable* classic = &classicFileTable;
    bool webFolderPresent = false;
    std::string webFolder = ".web";
    std::string workingFolder = ".";
};

// "/image/<name>" and "/files/<name>"; the 7-character prefix is included.
void serveClassicRoute(ReplyWriter& reply, const FileRouteSettings& files, std::string_view target);
// "/html/Karvex/white.html", the classic frameset's blank frame, served from
// the embedded classic file "white.html"; every other "/html/" path is 404.
inline constexpr std::string_view kWhitePagePath = "/html/Karvex/white.html";
inline constexpr std::string_view kWhitePageName = "white.html";
void serveWorkingFolderRoute(ReplyWriter& reply, const FileRouteSettings& files, std::string_view target);
// Every other path of the modern interface ("/modern/<name>" or "/<name>").
void serveModernRoute(ReplyWriter& reply, const FileRouteSettings& files, std::string_view target);
// One modern file by name with its content type: ".web" first, then the table.
void serveWebFile(ReplyWriter& reply, const FileRouteSettings& files, std::string_view name,
                  std::string_view contentType);

void sendNotFoundPage(ReplyWriter& reply);

} // namespace web
