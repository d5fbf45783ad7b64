/*
 * Passes each call straight through the referenced instance config, which must therefore outlive
 * the reporter; text is handed on as a view, not copied here.
 */
#include "recovery/recovery_reporter.h"

#include "status/instance_config.h"

namespace recovery {

bool InstanceRecoveryReporter::logging() const
{
    return config_.logger().enabled();
}

void InstanceRecoveryReporter::logText(int level, std::string_view text)
{
    config_.logger().logText(level, text);
}

void InstanceRecoveryReporter::statusMessage(std::int32_t type, std::string_view text)
{
    config_.statusMessages.addMessage(type, text);
}

} // namespace recovery
