#pragma once
// Stream protection: protected datagrams are AES-128-ECB encrypted (except
// byte 0 and a trailing partial block) and carry a CRC-8 of the packet.
//
// Wire form of a protected datagram of S bytes (S <= 4096):
//   byte 0                 the packet's first byte, in clear
//   bytes 1 .. 16k         k = (S - 1) / 16 AES blocks, each on its own
//   bytes 16k+1 .. S-1     the (S - 1) mod 16 tail bytes, in clear
// After decryption byte 1 is the CRC-8 of bytes 2 .. S-1, and the packet is
// byte 0 followed by bytes 2 .. S-1.
//
// The CRC only tells a right key from a wrong one; it is not
// authentication: about one wrong-key or forged datagram in 256 passes.
//
// Two keys are held: the current key and the next key. A datagram that fails
// with the current key is tried with the next one, so a sender can change
// its key without a gap; the next key becomes current once several
// datagrams in a row have passed only with it and parsed as packets (a
// wrong key passes the CRC of one datagram in 256, never of several in a
// row). While most datagrams fail the key check, one keyed status message
// says so.
//
// Key texts live in the instance configuration (currentStreamKey,
// nextStreamKey). Writers go through setNextStreamKey() below, which tells
// every decryptor to reload, so a key set while the stream runs takes
// effect at the next datagram. With protection on and no usable key every
// datagram is dropped (fail closed) and one keyed status message says why.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/aes_ecb.h"
#include "net/packet_header.h"
#include "net/stream_key.h"
#include "status/status_messages.h"

class QuillmuxInstanceConfig;

namespace Networking {

// The status message about a protected stream without a usable key uses
// ::kKeyStreamProtection: replaced in place, never repeated per datagram.
using ::kKeyStreamProtection;

// Passes with the next key, without a pass with the current key in between,
// that make the next key current. One stray datagram that happens to pass
// the CRC with the next key (1 in 256) then cannot throw away the key the
// stream still uses.
inline constexpr int kNextKeyCommitPasses = 3;

// Datagrams per judgement of whether most fail the key check.
inline constexpr uint32_t kKeyCheckWindow = 200;

// Stores a new next key text and makes every decryptor reload its keys.
void setNextStreamKey(QuillmuxInstanceConfig& config, std::string_view keyText);

// Moves the next key text to the current one, unless the next text has been
// replaced since it was read (`loadedNextText`). True when it moved.
bool commitNextStreamKey(QuillmuxInstanceConfig& config, const std::string& loadedNextText);

// Counter raised by every key-text change; decryptors reload when it moves.
uint64_t streamKeyGeneration(const QuillmuxInstanceConfig& config);

class StreamProtector {
public:
    // Starts libsodium (fatal when it cannot start), fills both keys with
    // random bytes and loads the key texts.
    explicit StreamProtector(QuillmuxInstanceConfig* config);
    virtual ~StreamProtector() = default;
    StreamProtector(const StreamProtector&) = delete;
    StreamProtector& operator=(const StreamProtector&) = delete;

    // Decodes both key texts; a text that is empty or does not decode leaves
    // its key as it was. Returns whether at least one text decoded.
    bool loadKeys();

    // 32 hexadecimal digits into 16 bytes. A bad text adds the status
    // message "Failed to decode stream protection key, incorrect length"
    // and logs it at critical level (never the text itself).
    bool hexToKey(std::string_view text, StreamKey& out);

    // Empty texts are invalid without a message; others as hexToKey.
    bool isValidKey(std::string_view text);

    bool ready() const { return ready_; }

protected:
    virtual void applyKeys() {}

    // Decodes a stored key text; a bad text is reported once, not again at
    // every reload while it stays the same.
    bool decodeStoredText(const std::string& text, StreamKey& out, std::string& lastBadText);

    QuillmuxInstanceConfig* config_;
    bool ready_ = false;
    bool currentLoaded_ = false; // the current key text decoded (else the key is random)
    bool nextLoaded_ = false;    // the next key text decoded and differs from the current
    std::string loadedNextText_; // the next text as loaded, for the commit
    std::string badCurrentText_; // last bad texts reported
    std::string badNextText_;
    StreamKey currentKey_ = {};
    StreamKey nextKey_ = {};
};

class StreamDecryptor final : public StreamProtector {
public:
    explicit StreamDecryptor(QuillmuxInstanceConfig* config);
    ~StreamDecryptor() override;

    // Decrypts and checks a datagram in place (`data` holds at least `size`
    // bytes, at most 4096). Returns the packet length, or 0 when the
    // datagram must be dropped. With protection off returns `size`.
    uint32_t decrypt(uint8_t* data, uint32_t size);

    // Makes the next key the current one (text and key).
    void commitNextKey();

    // Whether a decrypted datagram parses as a sane packet (a header with a
    // duration, whole reset data and a payload) or a recovery packet whose
    // block sizes are possible. Others are dropped even when they pass the
    // CRC, and only sane passes count towards taking the next key.
    static bool parsesAsPacket(const uint8_t* packet, uint32_t size);

protected:
    void applyKeys() override;

private:
    bool passesCrc(const uint8_t* data, uint32_t size) const;
    // Counts key-check results; at the end of each window of datagrams the
    // keyed status message says whether most of them fail (a wrong key).
    void countKeyCheck(bool passed);
    void reloadKeys();
    void reportNoUsableKey();
    void reportKeyUsable();

    AesEcbDecryptor currentDecryptor_;
    AesEcbDecryptor nextDecryptor_;
    uint8_t savedDatagram_[TRP::kMaxDatagramSize] = {};
    uint64_t loadedGeneration_ = 0;
    bool keysLoaded_ = false;
    bool protectionWasOn_ = false;
    bool noKeyReported_ = false;
    int nextKeyPasses_ = 0;
    uint32_t windowDatagrams_ = 0;
    uint32_t windowFailures_ = 0;
    bool wrongKeyReported_ = false;
};

} // namespace Networking
