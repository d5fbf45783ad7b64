#pragma once
// Failures the user must see go out twice: as a status message (shown in the
// web interface's message list) and as a log line with the same text.
#include <cstdint>

#include <fmt/format.h>

#include "status/instance_config.h"

namespace Networking {

template <class... Args>
void reportToUser(QuillmuxInstanceConfig& config, int32_t statusType, int logLevel,
                  fmt::format_string<Args...> format, const Args&... args)
{
    config.statusMessages.addFormatted(statusType, kKeyPlain, format, args...);
    config.logger().log(logLevel, format, args...);
}

} // namespace Networking
