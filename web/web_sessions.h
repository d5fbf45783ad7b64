#pragma once
// The 13 web session slots. A slot ties the session id a browser page sends
// back to the GUI index under which parameters keep that page's marks. Slots
// are never freed: a new session takes a free slot or the one quiet longest.
//
// Not thread-safe by itself: the server calls it under its request mutex.
// Session ids come from libsodium's generator, so they cannot be guessed from
// the time (they are still no security boundary: the white list is).
#include <array>
#include <cstdint>
#include <functional>

namespace web {

struct WebSession {
    int32_t id = -1;
    int32_t guiIndex = -1;
    int32_t age = -1; // lookups since this session was last used; -1 = never used
    int32_t lastButtonPress = -1;
};

class WebSessions {
public:
    static constexpr int kSlotCount = 13;
    static constexpr int32_t kRemoteControlId = -1;
    static constexpr int32_t kRemoteControlGuiIndex = 29;
    static constexpr int32_t kMaxAge = 2147483632;

    // `randomId` returns numbers 0..32767; the default uses libsodium.
    explicit WebSessions(std::function<int32_t()> randomId = {});

    // GUI index of the slot holding `id`, or -1. Ages every used slot by one.
    // A negative id never matches (a free slot holds -1).
    int32_t lookup(int32_t id);
    // The same without ageing any slot.
    int32_t find(int32_t id) const;
    // Starts a session in the first free slot, else the oldest (lowest slot
    // among equal ages); returns its new, unique id.
    int32_t allocate();

    const WebSession& slot(int index) const { return slots_[static_cast<std::size_t>(index)]; }
    WebSession& slot(int index) { return slots_[static_cast<std::size_t>(index)]; }

private:
    // The slot holding `id`, or -1.
    int32_t slotOf(int32_t id) const;

    std::array<WebSession, kSlotCount> slots_{};
    std::function<int32_t()> randomId_;
};

} // namespace web
