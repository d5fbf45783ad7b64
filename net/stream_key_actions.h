#pragma once
// The two ways a user sets the stream key: typing it as 32 hexadecimal
// characters ("Activate hash|") or typing a password from which the key is
// derived ("Password to hash|"). Either way the key text becomes the next
// stream key, from where the decryptor takes it over, and the saved key
// setting.
//
// The key and the password are secrets: they are never written to the log,
// the message list or any status text.
#include <string>
#include <string_view>

class QuillmuxInstanceConfig;

namespace Networking {

// What the actions need of the settings side (parameter model and decoder
// host).
class StreamKeySettings {
public:
    virtual ~StreamKeySettings() = default;
    virtual std::string typedKey() const = 0;      // the key field as typed
    virtual std::string typedPassword() const = 0; // the password field as typed
    // Stores the key text in the saved key setting (and its parameter).
    virtual void storeKey(const std::string& keyText) = 0;
    virtual void clearTypedKey() = 0;
    virtual void clearTypedPassword() = 0;
    // Pushes the settings to the running objects (recomputes whether
    // protection is on).
    virtual void applyNetworkSettings() = 0;
};

// Checks a typed key and makes it the next stream key. An empty text is
// refused silently; any other text that is not 32 hexadecimal digits adds
// "Failed to decode stream protection key, incorrect length" (status
// message and critical log line) and changes nothing.
bool setStreamKey(std::string_view keyText, QuillmuxInstanceConfig& config);

// Derives the key from a password (Argon2i with the fixed salt) and makes
// it the next stream key; `keyText` receives its 32 lower-case hexadecimal
// characters. An empty password is refused. Failures add a status message
// and a log line; nothing is stored then.
bool deriveStreamKey(std::string_view password, QuillmuxInstanceConfig& config, std::string& keyText);

// "Activate hash|": the first 32 characters of the typed key. On success
// the settings are applied, the key is stored and the typed key cleared.
bool setStreamKeyAction(StreamKeySettings& settings, QuillmuxInstanceConfig& config);

// "Password to hash|": derives the key; the settings are applied either
// way; on success the key is stored and the typed password cleared.
bool setStreamPasswordAction(StreamKeySettings& settings, QuillmuxInstanceConfig& config);

} // namespace Networking
