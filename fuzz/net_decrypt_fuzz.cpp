// Stream decryption followed by the header parse and record fill of what
// passes. Each input is a fresh receiver: a key state chosen by its first
// byte, then a sequence of datagrams. Two modes:
//
// - ciphertext: the datagrams are taken as received. Checks that nothing is
//   read or written outside them and that a result is never longer than the
//   packet a datagram can carry.
// - plaintext: the datagrams are packets, protected under one of two known
//   keys (CRC-8 and AES) as a sender would, so every one passes the check
//   and the header and record parse behind the decryptor sees the packet
//   itself. Checks that a sane packet under a loaded key comes back exactly
//   as sent, that one that is not sane never passes, and that three passes
//   in a row with the next key make it the current one.
//
// Input: byte 0 = mode (bit 0) and key state (bits 1-4); then per datagram
// a 16-bit word (bit 15: key B instead of key A, bit 14: the host commits
// the next key first, bit 13: the host sets a new next key first, low bits:
// length) followed by that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_harness.h"
#include "fuzz/packet_checks.h"
#include "net/stream_protector.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"

namespace {

constexpr const char* kKeyTextA = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKeyTextB = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
constexpr const char* kBadKeyText = "00010203";
constexpr int kMaxDatagrams = 8;

struct KeyState {
    bool protection;
    const char* current;
    const char* next;
};

// Protection off; on without a key; with a bad key; current only; current
// and next; next only; next equal to current; bad current and a good next;
// then bad next texts beside each kind of current one, and protection off
// with keys loaded.
constexpr KeyState kKeyStates[16] = {
    {false, kKeyTextA, ""},          {true, "", ""},
    {true, kBadKeyText, ""},         {true, kKeyTextA, ""},
    {true, kKeyTextA, kKeyTextB},    {true, "", kKeyTextB},
    {true, kKeyTextA, kKeyTextA},    {true, kBadKeyText, kKeyTextB},
    {true, kKeyTextA, kBadKeyText},  {true, "", kBadKeyText},
    {true, kBadKeyText, kBadKeyText}, {true, kKeyTextB, kKeyTextA},
    {false, kKeyTextA, kKeyTextB},   {true, kKeyTextB, ""},
    {true, kKeyTextB, kBadKeyText},  {false, "", ""},
};

bool usable(const std::string& text)
{
    return text == kKeyTextA || text == kKeyTextB;
}

// What the decryptor must do with a packet protected under `keyText`,
// judged from the key texts as they stand before the datagram.
struct Expectation {
    bool mustPass = false;   // the key is loaded: the packet comes back
    bool exact = false;      // and no other key is tried first
    bool withNext = false;   // exact, and the key is the next one
};

Expectation expectFor(QuillmuxInstanceConfig& config, const std::string& keyText)
{
    const std::string current = config.currentStreamKey.get();
    const std::string next = config.nextStreamKey.get();
    const bool currentLoaded = usable(current);
    const bool nextLoaded = usable(next) && next != current;
    Expectation e;
    e.mustPass = (currentLoaded && current == keyText) || (nextLoaded && next == keyText);
    e.exact = e.mustPass && (!currentLoaded || current == keyText);
    e.withNext = e.exact && current != keyText;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietConfig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuillmuxInstanceConfig& config = fuzz::quietConfig();
    fuzz::resetConfig(config);
    fuzz::InputReader input(data, size);
    const uint8_t mode = input.byte();
    const bool plaintext = (mode & 1) != 0;
    const KeyState& state = kKeyStates[(mode >> 1) & 15];
    config.streamProtectionActive = state.protection;
    config.currentStreamKey.set(state.current);
    Networking::setNextStreamKey(config, state.next);

    Networking::StreamDecryptor decryptor(&config);
    // Passes with the next key in a row, as far as they are known (-1: a
    // pass may have been a stray one with the current key).
    int nextPasses = 0;
    for (int i = 0; i < kMaxDatagrams && !input.empty(); ++i) {
        const uint16_t word = input.u16();
        const std::string keyText = (word & 0x8000) != 0 ? kKeyTextB : kKeyTextA;
        if ((word & 0x4000) != 0) {
            decryptor.commitNextKey();
            nextPasses = 0;
        }
        if ((word & 0x2000) != 0) {
            Networking::setNextStreamKey(config, keyText == kKeyTextA ? kKeyTextB : kKeyTextA);
            nextPasses = 0;
        }
        const uint32_t length = (word & 0x1FFFu) % (TRP::kMaxDatagramSize + 1);
        const auto bytes = input.take(length);

        if (!plaintext) {
            fuzz::ExactCopy datagram(bytes);
            const uint32_t result = decryptor.decrypt(datagram.data(), datagram.size32());
            fuzz::require(result == 0 || result == datagram.size32() - (state.protection ? 1 : 0),
                          "a passing datagram loses exactly its CRC byte");
            if (result != 0)
                fuzz::parsePacket(fuzz::ExactCopy(datagram.data(), result));
            continue;
        }

        const nettest::Bytes packet(bytes.begin(), bytes.end());
        if (packet.size() >= TRP::kMaxDatagramSize)
            continue; // its protected form would not fit a slot
        const Expectation expected = expectFor(config, keyText);
        fuzz::ExactCopy datagram(state.protection ? nettest::protectPacket(packet, nettest::keyFromHex(keyText))
                                                  : packet);
        const uint32_t result = decryptor.decrypt(datagram.data(), datagram.size32());
        const bool sane = Networking::StreamDecryptor::parsesAsPacket(packet.data(), static_cast<uint32_t>(packet.size()));
        if (!state.protection) {
            fuzz::require(result == packet.size(), "without protection a datagram passes whole");
        } else if (packet.empty()) {
            fuzz::require(result == 0, "an empty datagram is dropped");
        } else if (!sane) {
            // Under its own key it is dropped; only the stray pass of another
            // key (garbage that happens to parse) can come through.
            fuzz::require(result == 0 || !expected.withNext, "a protected packet that is not sane never passes");
        } else if (expected.mustPass) {
            fuzz::require(result == packet.size(), "a packet under a loaded key passes");
        } else {
            fuzz::require(result == 0 || result == packet.size(), "a stray pass has the packet's length");
        }
        if ((expected.exact && sane) || !state.protection)
            fuzz::require(result == 0 || std::equal(packet.begin(), packet.end(), datagram.data()),
                          "a packet comes back as it was sent");
        if (state.protection && result == 0) {
            // A datagram that fails the key check ends a run of passes with
            // the next key (an empty one may be dropped before the check).
            nextPasses = packet.empty() ? -1 : 0;
        }
        if (state.protection && result != 0) {
            if (!expected.exact || !sane)
                nextPasses = -1;
            else if (!expected.withNext)
                nextPasses = 0;
            else if (nextPasses >= 0 && ++nextPasses == Networking::kNextKeyCommitPasses) {
                fuzz::require(config.currentStreamKey.get() == keyText && config.nextStreamKey.empty(),
                              "passes with the next key make it the current one");
                nextPasses = 0;
            }
        }
        if (result != 0)
            fuzz::parsePacket(fuzz::ExactCopy(datagram.data(), result));
    }
    return 0;
}
