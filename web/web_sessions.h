#pragma once
// The 13 web session slots. A slot ties the session id a browser page sends
// back to the GUI index under which parameters keep that page's marks. Slots
// are never freed: a new session takes a free slot or the one quiet longest,
// but never one that made a request within the last kLiveTime (an open page
// polls several times a second): loading pages can never end the session of
// a page that is still open.
//
// With every slot live the sessions are shared among the client addresses
// that opened them by the access rule of web/access/session_shares.h.
//
// Not thread-safe by itself: the server calls it under its request mutex.
// Session ids come from libsodium's generator, so they cannot be guessed from
// the time (they are still no security boundary: the white list is).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace web {

struct WebSession {
    int32_t id = -1;
    int32_t guiIndex = -1;
    int32_t age = -1; // lookups since this session was last used; -1 = never used
    int32_t lastButtonPress = -1;
    std::chrono::steady_clock::time_point lastRequest{}; // start or last lookup
    uint32_t holder = 0; // IPv4 address (host order) of the client that opened it
};

class WebSessions {
public:
    static constexpr int kSlotCount = 13;
    static constexpr int32_t kRemoteControlId = -1;
    static constexpr int32_t kRemoteControlGuiIndex = 29;
    static constexpr int32_t kMaxAge = 2147483632;
    // What allocate() returns when no session may be taken; never a session's id.
    static constexpr int32_t kNoFreeSlot = -2;
    static constexpr std::chrono::seconds kLiveTime{60};
    // The answer of a page that finds no session it may take.
    static constexpr const char* kNoFreeSlotText =
        "Too many open pages: every web session made a request within the last 60 seconds, and this computer "
        "already holds its share of them. Close a page of this web interface (or wait a minute); this page tries "
        "again by itself.";

    using Clock = std::chrono::steady_clock;
    using Slots = std::array<WebSession, kSlotCount>;

    // `randomId` returns numbers 0..32767; the default uses libsodium.
    // `now` is the clock of the live time (tests pass their own).
    explicit WebSessions(std::function<int32_t()> randomId = {}, std::function<Clock::time_point()> now = {});

    // GUI index of the slot holding `id`, or -1. Ages every used slot by one
    // and marks the found one as live now. A negative id never matches (a
    // free slot holds -1).
    int32_t lookup(int32_t id);
    // The same without ageing any slot.
    int32_t find(int32_t id) const;
    // Starts a session for the client at `client` (IPv4, host order) in the
    // first free slot, else the oldest (lowest slot among equal ages) of
    // those quiet for kLiveTime or longer, else by the sharing rule;
    // returns its new, unique id, or kNoFreeSlot.
    int32_t allocate(uint32_t client);

    const WebSession& slot(int index) const { return slots_[static_cast<std::size_t>(index)]; }
    WebSession& slot(int index) { return slots_[static_cast<std::size_t>(index)]; }

private:
    // The slot holding `id`, or -1.
    int32_t slotOf(int32_t id) const;
    Slots slots_{};
    std::function<int32_t()> randomId_;
    std::function<Clock::time_point()> now_;
};

} // namespace web
