/*
 * Copies the white list out of its fixed-size buffer on demand and keeps each copy as the fallback
 * answer.
 */
#include "app/live_whitelist_text.h"

#include <cstring>

#include "params/decoder_settings.h"
#include "params/model_mutex.h"

namespace app {

LiveWhitelistText::LiveWhitelistText(ModelMutex& modelMutex, const WebServerSettings& settings)
    : modelMutex_(&modelMutex), settings_(&settings)
{
    // Waits without a limit here, so lastRead is filled before any call can fall back on it.
    std::lock_guard lock(*modelMutex_);
    state_->lastRead.assign(settings_->webServerWhitelist,
                            ::strnlen(settings_->webServerWhitelist, WebServerSettings::kWhitelistSize));
}

std::string LiveWhitelistText::operator()() const
{
    std::unique_lock model(*modelMutex_, std::defer_lock);
    if (!model.try_lock_for(kLockWait)) {
        std::lock_guard lock(state_->mutex);
        return state_->lastRead;
    }
    std::string text(settings_->webServerWhitelist,
                     ::strnlen(settings_->webServerWhitelist, WebServerSettings::kWhitelistSize));
    // Released before state_->mutex is taken, so the two locks are never held together.
    model.unlock();
    std::lock_guard lock(state_->mutex);
    state_->lastRead = text;
    return text;
}

} // namespace app
