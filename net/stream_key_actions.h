#pragma once
// The two ways a user sets the stream key: typing it as 32 hexadecimal
// characters ("Activate hash|") or typing a password from which the key is
// derived ("Password to hash|"). Either way the key text becomes the next
// stream key, from where the decryptor takes it over. The two buttons that
// call these (and store the saved key setting) are the application's
// StreamKeyButtons.
//
// The key and the password are secrets: they are never written to the log,
// the message list or any status text.
#include <string>
#include <string_view>

class QuillmuxInstanceConfig;

namespace Networking {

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

} // namespace Networking
