#include "status/instance_config.h"

#include <utility>

#include "platform/thread_policy.h"
#include "status/quillmux_status.h"

RunningSettings::RunningSettings()
{
    for (auto& sw : switches)
        sw.store(false, std::memory_order_relaxed);
    // Switches 0 and 15 are on from the start.
    switches[0].store(true, std::memory_order_relaxed);
    switches[15].store(true, std::memory_order_relaxed);
}

QuillmuxInstanceConfig::QuillmuxInstanceConfig(std::string userFolder)
    : fileEvents(logger_, std::move(userFolder))
{
}

QuillmuxInstanceConfig::~QuillmuxInstanceConfig()
{
    // Members go in reverse order: the notifier stops first, then the status
    // object is released, and the logger (declared first) stops last so that
    // everything above can still log on its way out.
    fileEvents.stop();
    setStatus(nullptr);
    logStatus->cut();
}

std::shared_ptr<QuillmuxStatus> QuillmuxInstanceConfig::status() const
{
    std::lock_guard lock(statusMutex_);
    return status_;
}

void QuillmuxInstanceConfig::setStatus(std::shared_ptr<QuillmuxStatus> status)
{
    std::shared_ptr<QuillmuxStatus> previous;
    {
        std::lock_guard lock(statusMutex_);
        previous = std::exchange(status_, std::move(status));
    }
    // `previous` is released here, outside the lock.
}

bool QuillmuxInstanceConfig::applyThreadPolicy(int priority)
{
    const uint64_t mask = affinityMask.load(std::memory_order_relaxed);
    const auto result = platform::applyThreadPolicy(priority, mask);
    if (result.priorityApplied && result.affinityApplied)
        return true;
    if (!threadPolicyFailureLogged_.exchange(true)) {
        const std::string text = platform::describeThreadPolicyFailure(result, priority, mask);
        logger_.log(QuillLogger::kWarning, "{} (threads keep running at the priority they have)", text);
    }
    return false;
}
