#include "web/web_sessions.h"

#include <algorithm>

#include <sodium.h>

namespace web {

WebSessions::WebSessions(std::function<int32_t()> randomId) : randomId_(std::move(randomId))
{
    if (!randomId_) {
        randomId_ = [] {
            // sodium_init is idempotent and safe to call from any thread.
            if (sodium_init() < 0)
                return int32_t{0};
            return static_cast<int32_t>(randombytes_uniform(32768));
        };
    }
}

int32_t WebSessions::slotOf(int32_t id) const
{
    if (id < 0)
        return -1;
    for (int k = 0; k < kSlotCount; ++k) {
        const WebSession& session = slots_[static_cast<std::size_t>(k)];
        if (session.age >= 0 && session.id == id)
            return k;
    }
    return -1;
}

int32_t WebSessions::lookup(int32_t id)
{
    for (auto& session : slots_) {
        if (session.age >= 0)
            session.age = std::min(session.age + 1, kMaxAge);
    }
    const int32_t k = slotOf(id);
    if (k < 0)
        return -1;
    WebSession& session = slots_[static_cast<std::size_t>(k)];
    session.age = 0;
    return session.guiIndex;
}

int32_t WebSessions::find(int32_t id) const
{
    const int32_t k = slotOf(id);
    return k < 0 ? -1 : slots_[static_cast<std::size_t>(k)].guiIndex;
}

int32_t WebSessions::allocate()
{
    int chosen = -1;
    for (int k = 0; k < kSlotCount && chosen < 0; ++k) {
        if (slots_[static_cast<std::size_t>(k)].age < 0)
            chosen = k;
    }
    if (chosen < 0) {
        chosen = 0;
        for (int k = 1; k < kSlotCount; ++k) {
            if (slots_[static_cast<std::size_t>(k)].age > slots_[static_cast<std::size_t>(chosen)].age)
                chosen = k;
        }
    }
    int32_t id = randomId_();
    for (bool clash = true; clash;) {
        clash = false;
        for (const auto& session : slots_) {
            if (session.id == id) {
                ++id;
                clash = true;
            }
        }
    }
    slots_[static_cast<std::size_t>(chosen)] = {id, 2 * chosen + 3, 0, 0};
    return id;
}

} // namespace web
