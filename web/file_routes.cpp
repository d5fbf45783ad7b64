#include "web/file_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include <fmt/format.h>

namespace web {
namespace {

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
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool sendDiskFile(ReplyWriter& reply, const std::string& path, std::string_view header)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxDiskFileBytes) {
        ::close(fd);
        return false;
    }
    reply.sendText(header);
    uint8_t piece[16384];
    int64_t left = status.st_size;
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
    if (!nameAndType(name, contentType) || !isConfinedName(name)) {
        reply.sendText(kForbiddenReply);
        return;
    }
    serveWebFile(reply, files, name, contentType);
}

void serveWebFile(ReplyWriter& reply, const FileRouteSettings& files, std::string_view name,
                  std::string_view contentType)
{
    name = name.substr(0, kMaxModernName);
    const std::string header = okHeader(contentType);
    if (files.webFolderPresent && isConfinedName(name) &&
        sendDiskFile(reply, files.webFolder + '/' + std::string(name), header))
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
