/*
 * Turns errno values and getaddrinfo() results into display text, passing both through one
 * trimming step that copies the C library's text into an owned string.
 */
#include "net/socket_error.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace Networking {

namespace {

constexpr size_t kMaxErrorText = 255;

std::string trimmed(const char* text)
{
    std::string result(text != nullptr ? text : "");
    if (result.size() > kMaxErrorText)
        result.resize(kMaxErrorText);
    // Runs after the cut, so line breaks left at the new end go too; a text of nothing else
    // becomes empty.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

// strerror_r comes in two flavours; both overloads take what glibc gives.
[[maybe_unused]] const char* errorText(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* errorText(const char* result, const char*)
{
    return result;
}

} // namespace

SocketError socketErrorFromCode(int code)
{
    char buffer[256] = {};
    SocketError error;
    error.code = code;
    // The return type of strerror_r picks the overload: an int of 0 selects buffer, while a
    // returned pointer is used itself.
    error.text = trimmed(errorText(strerror_r(code, buffer, sizeof buffer), buffer));
    return error;
}

SocketError lastSocketError()
{
    return socketErrorFromCode(errno);
}

std::string addressInfoErrorText(int code)
{
    if (code == EAI_SYSTEM)
        return socketErrorFromCode(errno).text;
    return trimmed(gai_strerror(code));
}

} // namespace Networking
