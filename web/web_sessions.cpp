/*
 * Keeps a fixed table of session slots that ties each session id to a GUI index. A page gets its
 * id from allocate and presents it to lookup on later requests, which resets the slot's age and
 * request time. Those two fields decide which slot allocate may reuse, so find, which touches
 * neither, does not keep a session live.
 */
#include "web/web_sessions.h"

#include <algorithm>

#include <sodium.h>

#include "web/access/session_shares.h"

namespace web {

WebSessions::WebSessions(std::function<int32_t()> randomId, std::function<Clock::time_point()> now)
    : randomId_(std::move(randomId)), now_(std::move(now))
{
    if (!now_)
        now_ = [] { return Clock::now(); };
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
        // The sum is formed before the cap, so kMaxAge must stay below the int32 maximum or the
        // increment could overflow.
        if (session.age >= 0)
            session.age = std::min(session.age + 1, kMaxAge);
    }
    const int32_t k = slotOf(id);
    if (k < 0)
        return -1;
    WebSession& session = slots_[static_cast<std::size_t>(k)];
    session.age = 0;
    session.lastRequest = now_();
    return session.guiIndex;
}

int32_t WebSessions::find(int32_t id) const
{
    const int32_t k = slotOf(id);
    return k < 0 ? -1 : slots_[static_cast<std::size_t>(k)].guiIndex;
}

int32_t WebSessions::allocate(uint32_t client)
{
    int chosen = -1;
    for (int k = 0; k < kSlotCount && chosen < 0; ++k) {
        if (slots_[static_cast<std::size_t>(k)].age < 0)
            chosen = k;
    }
    const Clock::time_point now = now_();
    if (chosen < 0) {
        for (int k = 0; k < kSlotCount; ++k) {
            const WebSession& session = slots_[static_cast<std::size_t>(k)];
            if (now - session.lastRequest < kLiveTime)
                continue; // a page that is still open
            if (chosen < 0 || session.age > slots_[static_cast<std::size_t>(chosen)].age)
                chosen = k;
        }
        if (chosen < 0)
            chosen = access::sessionToShare(slots_, client);
        if (chosen < 0)
            return kNoFreeSlot;
    }
    int32_t id = randomId_();
    // An increment forces another pass, since the new number may equal an id already passed. The
    // id being replaced still counts, so it is not handed straight back.
    for (bool clash = true; clash;) {
        clash = false;
        for (const auto& session : slots_) {
            if (session.id == id) {
                ++id;
                clash = true;
            }
        }
    }
    // Slots 0 to 12 get the odd GUI indexes 3 to 27, clear of the remote control's 29.
    slots_[static_cast<std::size_t>(chosen)] = {id, 2 * chosen + 3, 0, 0, now, client};
    return id;
}

} // namespace web
