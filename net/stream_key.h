#pragma once
// Stream keys: 16 bytes, shown and entered as 32 hexadecimal characters, or
// derived from a password with Argon2i. libsodium provides the random
// bytes, the hex conversions and the derivation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/aes_ecb.h"

namespace QuillLogger {
class Logger;
}

namespace Networking {

using StreamKey = uint8_t[kStreamKeySize];

// The fixed salt of the password derivation. Every encoder and decoder that
// is to derive the same key from the same password must use these bytes:
// the ASCII text "quillmux-key-v1!" (hex 7175696c6c6d75782d6b65792d763121).
inline constexpr uint8_t kStreamKeySalt[16] = {'q', 'u', 'i', 'l', 'l', 'm', 'u', 'x',
                                               '-', 'k', 'e', 'y', '-', 'v', '1', '!'};

// Argon2i (version 1.3) parameters of the derivation.
inline constexpr unsigned long long kStreamKeyOpsLimit = 4;
inline constexpr size_t kStreamKeyMemLimit = 33'554'432; // 32 MiB

// Starts libsodium (once per process; later calls are cheap). When it
// cannot start, nothing about keys can be trusted: logs "Failed to
// initialize sodium - cannot proceed!" at critical level, writes it to
// standard error and ends the process with exit code 1. `init` is the
// library's start function, replaceable so tests can see the failure path.
void startSodiumOrExit(QuillLogger::Logger* logger, int (*init)() = nullptr);

// 32 hexadecimal digits (either case) into 16 bytes. False for any other
// text; `out` may then be partly written.
bool decodeKeyText(std::string_view text, StreamKey& out);

// 16 bytes as 32 lower-case hexadecimal digits.
std::string keyToText(const StreamKey& key);

// 16 bytes from the system's random source.
void randomKey(StreamKey& out);

// Argon2i derivation of a key from a password (its bytes as typed, no
// terminator). False when the library fails (for example out of memory).
bool deriveKeyFromPassword(std::string_view password, StreamKey& out);

} // namespace Networking
