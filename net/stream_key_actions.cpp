#include "net/stream_key_actions.h"

#include <sodium.h>

#include "net/stream_key.h"
#include "net/stream_protector.h"
#include "net/user_report.h"
#include "status/instance_config.h"

namespace Networking {

bool setStreamKey(std::string_view keyText, QuillmuxInstanceConfig& config)
{
    startSodiumOrExit(&config.logger());
    if (keyText.empty())
        return false;
    StreamKey scratch;
    const bool valid = decodeKeyText(keyText, scratch);
    sodium_memzero(scratch, sizeof scratch);
    if (!valid) {
        config.statusMessages.addMessage(kStatusCritical, "Failed to decode stream protection key, incorrect length");
        config.logger().log(QuillLogger::kCritical, "Failed to decode stream protection key, incorrect length");
        return false;
    }
    setNextStreamKey(config, keyText);
    return true;
}

bool deriveStreamKey(std::string_view password, QuillmuxInstanceConfig& config, std::string& keyText)
{
    startSodiumOrExit(&config.logger());
    keyText.clear();
    if (password.empty()) {
        // An empty password gives the same key to everyone who leaves the
        // field empty: no protection at all.
        reportToUser(config, kStatusError, QuillLogger::kError,
                     "Failed to derive key from password: the password is empty");
        return false;
    }
    StreamKey key;
    if (!deriveKeyFromPassword(password, key)) {
        reportToUser(config, kStatusError, QuillLogger::kError, "Failed to derive key from password");
        return false;
    }
    keyText = keyToText(key);
    sodium_memzero(key, sizeof key);
    setNextStreamKey(config, keyText);
    // The key itself is not shown: the encoder derives the same key from the
    // same password (the salt is documented).
    config.statusMessages.addMessage(
        kStatusInfo, "New authentication key derived from the password and activated. Set the same password on "
                     "your server and all your clients so that they can authenticate the stream.");
    config.logger().log(QuillLogger::kInfo, "New stream key derived from the password and activated");
    return true;
}

} // namespace Networking
