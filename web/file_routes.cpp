/*
 * Answers requests for the static files of both browser interfaces, from tables compiled into the
 * program and, for the modern interface, first from a folder on disk. serveModernRoute settles a
 * request's name and content type and passes it to serveWebFile, which tries the disk and falls
 * back to the embedded table. That fallback works because a failed disk attempt is reported before
 * its first byte goes out. Names are checked as text before the disk is touched, and the opened
 * file is checked again by its resolved path.
 */
#include "web/file_routes.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include <array>
#include <utility>

#include <fmt/format.h>

namespace web {
namespace {

// No ending here is the tail of another, so the order of the entries does not change a result:
// "x.woff2" does not end in ".woff", nor "x.json" in ".js".
constexpr std::array<std::pair<std::string_view, const char*>, 15> kContentTypes{{
    {".html", "text/html; charset=UTF-8"},
    {".js", "application/javascript; charset=UTF-8"},
    {".less", "text/css; charset=UTF-8"},
    {".css", "text/css"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".woff", "application/font-woff"},
    {".ttf", "application/octet-stream"},
    {".eot", "application/vnd.ms-fontobject"},
    {".map", "application/x-navimap"},
    {".woff2", "application/font-woff2"},
}};

constexpr std::size_t kMaxModernName = 127;
constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kHtmlType = "text/html; charset=UTF-8";

std::string okHeader(std::string_view contentType)
{
    return fmt::format("HTTP/1.0 200 OK\r\nContent-Type: {}\r\n{}\r\n", contentType, kCacheBlock);
}

// Name with "index.html" for a folder; false when the name is refused.
bool nameAndType(std::string& name, std::string_view& contentType)
{
    if (name.empty() || name.back() == '/')
        name += kIndex;
    if (const char* type = contentTypeForName(name)) {
        contentType = type;
        return true;
    }
    // A dot anywhere in the name, even in a folder part, marks a file of unknown type: "notes.txt"
    // is refused, while "settings" has no dot and loads the index page.
    if (name.find('.') != std::string::npos)
        return false;
    // Page paths of the single-page application ("/settings") load its page.
    name = kIndex;
    contentType = kHtmlType;
    return true;
}

} // namespace

const char* contentTypeForName(std::string_view name)
{
    for (const auto& [ending, type] : kContentTypes) {
        if (name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending)
            return type;
    }
    return nullptr;
}

const char* classicContentType(std::string_view path)
{
    if (path.empty())
        return nullptr;
    switch (path.back()) {
    case 'g':
        return "image/png";
    case 'f':
        return "image/gif";
    case 's':
        return "application/javascript; charset=UTF-8";
    case 'l':
        return "text/html; charset=UTF-8";
    default:
        return nullptr;
    }
}

bool isConfinedName(std::string_view name)
{
    if (name.empty() || name.front() == '/')
        return false;
    std::size_t start = 0;
    // The loop runs once more when start equals the size, which catches a trailing slash: for "a/"
    // the second pass starts at 2, finds an empty segment and refuses the name.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        start = end + 1;
    }
    for (char c : name) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative where
        // char is signed. A zero byte must be refused because c_str() would end the name there.
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

namespace {

// The path the kernel resolved for an open descriptor ("" when unknown).
std::string resolvedPathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Opens `name` below the folder descriptor without following any link;
// openat2 refuses links in every component, O_NOFOLLOW at least in the last.
int openWithoutLinks(int folderFd, const std::string& name)
{
    open_how how{};
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the caller's
    // regular-file test then turns the pipe away.
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folderFd, name.c_str(), &how, sizeof how);
    // Only ENOSYS, a kernel without this call, leads to the fallback. Any other error is final,
    // since openat would follow links in the folder parts that openat2 refuses.
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    return ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

} // namespace

int openRegularFileInside(const std::string& folder, std::string_view name)
{
    if (!isConfinedName(name))
        return -1;
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return -1;
    const int fd = openWithoutLinks(folderFd, std::string(name));
    // Read before the close, because the /proc/self/fd entry goes away with the descriptor.
    const std::string folderPath = resolvedPathOf(folderFd);
    ::close(folderFd);
    if (fd < 0)
        return -1;
    struct stat status {};
    const std::string filePath = resolvedPathOf(fd);
    // The separator test tells neighbours apart: with folder "/srv/web", the file "/srv/web2/a"
    // shares the prefix but has '2' at index 8. The check also covers the openat fallback, where a
    // link in a middle folder is followed.
    const bool inside = !folderPath.empty() && filePath.size() > folderPath.size() + 1 &&
                        filePath.compare(0, folderPath.size(), folderPath) == 0 &&
                        (folderPath == "/" || filePath[folderPath.size()] == '/');
    if (!inside || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendDiskFile(ReplyWriter& reply, const std::string& folder, std::string_view name, std::string_view header)
{
    const int fd = openRegularFileInside(folder, name);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size > kMaxDiskFileBytes) {
        ::close(fd);
        return false;
    }
    reply.sendText(header);
    uint8_t piece[16384];
    int64_t left = status.st_size;
    // The size taken at the start bounds the loop: with full reads 40000 bytes go out as 16384,
    // 16384 and 7232, and bytes appended meanwhile are not sent. A file that shrinks or a broken
    // connection ends it early, still with true, because the header has already gone.
    while (left > 0 && !reply.connection().broken()) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got <= 0)
            break;
        const std::size_t count = static_cast<std::size_t>(std::min<int64_t>(got, left));
        reply.sendBytes(piece, count);
        left -= static_cast<int64_t>(count);
    }
    ::close(fd);
    return true;
}

void sendNotFoundPage(ReplyWriter& reply) { reply.sendErrorPage(404, "NOT FOUND", "Page not found"); }

void serveClassicRoute(ReplyWriter& reply, const FileRouteSettings& files, std::string_view target)
{
    // A target of just the prefix has no name, and substr(7) would throw on a shorter one.
    if (target.size() <= 7) {
        sendNotFoundPage(reply);
        return;
    }
    const auto bytes = files.classic->find(target.substr(7));
    if (bytes.data() == nullptr) {
        // An unknown name is a missing file, not an empty one.
        sendNotFoundPage(reply);
        return;
    }
    if (const char* type = classicContentType(target))
        reply.sendHttpOkHeader(type, true);
    reply.sendBytes(bytes.data(), bytes.size());
}

void serveWorkingFolderRoute(ReplyWriter& reply, const FileRouteSettings& files, std::string_view target)
{
    // The route exists for the blank middle frame of the classic pages
    // only. It never reads the disk: the working folder of a service is its
    // home folder, hidden folders and all.
    if (target != kWhitePagePath) {
        sendNotFoundPage(reply);
        return;
    }
    const auto bytes = files.classic->find(kWhitePageName);
    if (bytes.data() == nullptr) {
        sendNotFoundPage(reply);
        return;
    }
    reply.sendHttpOkHeader("text/html; charset=UTF-8", true);
    reply.sendBytes(bytes.data(), bytes.size());
}

void serveModernRoute(ReplyWriter& reply, const FileRouteSettings& files, std::string_view target)
{
    std::string name(target.substr(target.starts_with("/modern/") ? 8 : 1));
    std::string_view contentType;
    // nameAndType comes first because isConfinedName refuses "" and "docs/", which become valid
    // only once the index name is added.
    if (!nameAndType(name, contentType) || !isConfinedName(name)) {
        reply.sendText(kForbiddenReply);
        return;
    }
    serveWebFile(reply, files, name, contentType);
}

void serveWebFile(ReplyWriter& reply, const FileRouteSettings& files, std::string_view name,
                  std::string_view contentType)
{
    // The name is cut before it is checked, since cutting can make a new segment: 124 characters
    // followed by "/..x.js" end in "/.." after the cut.
    name = name.substr(0, kMaxModernName);
    const std::string header = okHeader(contentType);
    if (files.webFolderPresent && isConfinedName(name) &&
        sendDiskFile(reply, files.webFolder, name, header))
        return;
    const auto bytes = files.modern->find(name);
    if (bytes.data() == nullptr) {
        reply.sendText("HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                       "Requested file not found inside Karvex Quillmux Decoder binary!");
        return;
    }
    reply.sendText(header);
    reply.sendBytes(bytes.data(), bytes.size());
}

} // namespace web
