/*
 * Converts 16-byte stream keys to and from hex text and fills them from random bytes or a
 * password, writing into the caller's array. Call startSodiumOrExit first, since the other
 * functions do not check that libsodium has started.
 */
#include "net/stream_key.h"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "logging/logger.h"

namespace Networking {

void startSodiumOrExit(QuillLogger::Logger* logger, int (*init)())
{
    const int result = init != nullptr ? init() : sodium_init();
    // sodium_init returns 1 when it already ran, so only negative results are failures.
    if (result >= 0)
        return;
    static constexpr char kMessage[] = "Failed to initialize sodium - cannot proceed!";
    if (logger != nullptr) {
        logger->log(QuillLogger::kCritical, "Failed to initialize sodium - cannot proceed!");
        logger->stop(); // writes the line before the process ends
    }
    std::fprintf(stderr, "%s\n", kMessage);
    std::fflush(stderr);
    // Other threads are running; ending without static destructors keeps
    // them from tripping over objects torn down under them.
    std::_Exit(1);
}

bool decodeKeyText(std::string_view text, StreamKey& out)
{
    if (text.size() != 2 * kStreamKeySize)
        return false;
    size_t decoded = 0;
    // With no ignore set and no end pointer, a character that is not a hex digit makes this fail.
    const int result = sodium_hex2bin(out, kStreamKeySize, text.data(), text.size(), nullptr,
                                      &decoded, nullptr);
    return result == 0 && decoded == kStreamKeySize;
}

std::string keyToText(const StreamKey& key)
{
    // 2 * 16 + 1 = 33 characters: the terminator needs room here but stays out of the returned
    // string.
    char text[2 * kStreamKeySize + 1] = {};
    sodium_bin2hex(text, sizeof text, key, kStreamKeySize);
    return std::string(text, 2 * kStreamKeySize);
}

void randomKey(StreamKey& out)
{
    randombytes_buf(out, kStreamKeySize);
}

bool deriveKeyFromPassword(std::string_view password, StreamKey& out)
{
    static_assert(sizeof kStreamKeySalt == crypto_pwhash_SALTBYTES);
    const char* bytes = password.empty() ? "" : password.data();
    return crypto_pwhash(out, kStreamKeySize, bytes, password.size(), kStreamKeySalt,
                         kStreamKeyOpsLimit, kStreamKeyMemLimit, crypto_pwhash_ALG_ARGON2I13)
        == 0;
}

} // namespace Networking
