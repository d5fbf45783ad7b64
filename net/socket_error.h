#pragma once
// The system's text for a socket error code, as the messages show it:
// "Connection refused" and the code beside it in the caller's format.
#include <string>

namespace Networking {

struct SocketError {
    std::string text; // at most 255 characters, no trailing line breaks
    int code = 0;
};

// Text of an errno value.
SocketError socketErrorFromCode(int code);

// Text of the calling thread's current errno.
SocketError lastSocketError();

// Text of a getaddrinfo() result code (EAI_*); EAI_SYSTEM uses errno.
std::string addressInfoErrorText(int code);

} // namespace Networking
