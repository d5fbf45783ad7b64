#include "net/stream_protector.h"

#include <cstring>
#include <mutex>

#include "net/crc8.h"
#include "recovery/recovery_header.h"
#include "status/instance_config.h"

namespace Networking {

uint64_t streamKeyGeneration(const QuillmuxInstanceConfig& config)
{
    return config.streamKeyGeneration.load(std::memory_order_acquire);
}

void setNextStreamKey(QuillmuxInstanceConfig& config, std::string_view keyText)
{
    std::lock_guard lock(config.streamKeyTextMutex);
    config.nextStreamKey.set(std::string(keyText));
    config.streamKeyGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool commitNextStreamKey(QuillmuxInstanceConfig& config, const std::string& loadedNextText)
{
    std::lock_guard lock(config.streamKeyTextMutex);
    if (loadedNextText.empty() || config.nextStreamKey.get() != loadedNextText)
        return false;
    config.currentStreamKey.set(loadedNextText);
    config.nextStreamKey.set(std::string());
    config.streamKeyGeneration.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// ---- StreamProtector --------------------------------------------------------

StreamProtector::StreamProtector(QuillmuxInstanceConfig* config) : config_(config)
{
    startSodiumOrExit(&config_->logger());
    randomKey(currentKey_);
    randomKey(nextKey_);
    loadKeys();
}

bool StreamProtector::hexToKey(std::string_view text, StreamKey& out)
{
    if (decodeKeyText(text, out))
        return true;
    config_->statusMessages.addMessage(kStatusCritical,
                                       "Failed to decode stream protection key, incorrect length");
    config_->logger().log(QuillLogger::kCritical,
                          "Failed to decode stream protection key, incorrect length");
    return false;
}

bool StreamProtector::isValidKey(std::string_view text)
{
    if (text.empty())
        return false;
    StreamKey scratch;
    return hexToKey(text, scratch);
}

bool StreamProtector::decodeStoredText(const std::string& text, StreamKey& out, std::string& lastBadText)
{
    StreamKey decoded;
    if (decodeKeyText(text, decoded)) {
        // Only a whole key replaces the one held.
        std::memcpy(out, decoded, kStreamKeySize);
        lastBadText.clear();
        return true;
    }
    if (text != lastBadText) {
        lastBadText = text;
        StreamKey scratch;
        hexToKey(text, scratch); // reports
    }
    return false;
}

bool StreamProtector::loadKeys()
{
    const std::string currentText = config_->currentStreamKey.get();
    std::string nextText = config_->nextStreamKey.get();
    ready_ = false;
    currentLoaded_ = false;
    if (!currentText.empty() && decodeStoredText(currentText, currentKey_, badCurrentText_)) {
        currentLoaded_ = true;
        ready_ = true;
    }
    nextLoaded_ = false;
    loadedNextText_.clear();
    if (!nextText.empty() && decodeStoredText(nextText, nextKey_, badNextText_)) {
        ready_ = true;
        // A next key equal to the current one adds nothing to try.
        if (!currentLoaded_ || std::memcmp(currentKey_, nextKey_, kStreamKeySize) != 0) {
            nextLoaded_ = true;
            loadedNextText_ = std::move(nextText);
        }
    }
    applyKeys();
    return ready_;
}

// ---- StreamDecryptor --------------------------------------------------------

StreamDecryptor::StreamDecryptor(QuillmuxInstanceConfig* config) : StreamProtector(config)
{
    applyKeys();
    // Reload at the first protected datagram, so key texts set between
    // construction and then are seen.
    keysLoaded_ = false;
}

StreamDecryptor::~StreamDecryptor() = default;

void StreamDecryptor::applyKeys()
{
    currentDecryptor_.setKey(currentKey_);
    nextDecryptor_.setKey(nextKey_);
}

void StreamDecryptor::reloadKeys()
{
    loadedGeneration_ = streamKeyGeneration(*config_);
    loadKeys();
    keysLoaded_ = true;
    nextKeyPasses_ = 0;
    if (ready_)
        reportKeyUsable();
}

bool StreamDecryptor::passesCrc(const uint8_t* data, uint32_t size) const
{
    return Crc8::compute(data + 2, size - 2) == data[1];
}

uint32_t StreamDecryptor::decrypt(uint8_t* data, uint32_t size)
{
    if (!config_->streamProtectionActive.load(std::memory_order_relaxed)) {
        protectionWasOn_ = false;
        return size;
    }
    if (!protectionWasOn_ || !keysLoaded_ || loadedGeneration_ != streamKeyGeneration(*config_)) {
        protectionWasOn_ = true;
        reloadKeys();
    }
    if (!ready_) {
        reportNoUsableKey();
        return 0;
    }
    if (size < 2 || size > TRP::kMaxDatagramSize)
        return 0;

    const size_t blocks = (size - 1) / kAesBlockSize;
    // The next key works on a copy while the current key may fail in place.
    // A current key that never decoded is random and is not tried: a
    // random key would pass one datagram in 256 as garbage.
    uint8_t* nextAttempt = data;
    if (currentLoaded_) {
        if (nextLoaded_)
            std::memcpy(savedDatagram_, data, size);
        currentDecryptor_.decryptBlocks(data + 1, blocks);
        // A wrong key passes the CRC of one datagram in 256 and leaves
        // garbage: only a pass that parses as a sane packet is one.
        if (passesCrc(data, size)) {
            std::memmove(data + 1, data + 2, size - 2);
            if (parsesAsPacket(data, size - 1)) {
                nextKeyPasses_ = 0;
                countKeyCheck(true);
                return size - 1;
            }
        }
        if (!nextLoaded_) {
            nextKeyPasses_ = 0;
            countKeyCheck(false);
            return 0;
        }
        nextAttempt = savedDatagram_;
    }

    nextDecryptor_.decryptBlocks(nextAttempt + 1, blocks);
    if (!passesCrc(nextAttempt, size)) {
        // A run of passes with the next key ends here: a wrong key passes
        // the CRC once in 256 datagrams, never several times in a row.
        nextKeyPasses_ = 0;
        countKeyCheck(false);
        return 0;
    }
    data[0] = nextAttempt[0];
    std::memmove(data + 1, nextAttempt + 2, size - 2);
    if (!parsesAsPacket(data, size - 1)) {
        nextKeyPasses_ = 0;
        countKeyCheck(false);
        return 0;
    }
    countKeyCheck(true);
    if (++nextKeyPasses_ >= kNextKeyCommitPasses)
        commitNextKey();
    return size - 1;
}

bool StreamDecryptor::parsesAsPacket(const uint8_t* packet, uint32_t size)
{
    if (recovery::isRecoveryPacket(packet, size)) {
        recovery::RecoveryHeader header;
        return recovery::parseRecoveryHeader(packet, size, header) &&
            recovery::checkRecoveryHeader(header) == recovery::RecoveryRefusal::None;
    }
    TRP::Header header;
    if (TRP::decodeHeader(packet, size, header) != TRP::HeaderStatus::Ok || header.duration == 0)
        return false;
    auto afterHeader = static_cast<uint32_t>(header.headerLength);
    if (header.reset) {
        TRP::ResetData reset;
        if (!TRP::decodeResetData(packet + afterHeader, size - afterHeader, header.version, reset))
            return false;
        afterHeader += static_cast<uint32_t>(reset.bytesRead);
    }
    return afterHeader < size; // a block without payload is no block
}

void StreamDecryptor::countKeyCheck(bool passed)
{
    ++windowDatagrams_;
    if (!passed)
        ++windowFailures_;
    if (windowDatagrams_ < kKeyCheckWindow)
        return;
    const bool mostFail = windowFailures_ * 2 > windowDatagrams_;
    const bool fewFail = windowFailures_ * 10 <= windowDatagrams_;
    windowDatagrams_ = 0;
    windowFailures_ = 0;
    if (mostFail && !wrongKeyReported_) {
        wrongKeyReported_ = true;
        config_->statusMessages.replaceFormatted(kKeyStreamProtection, kStatusError, kKeyStreamProtection,
                                                 "Stream protection: most datagrams fail the stream key check: "
                                                 "wrong key?");
        config_->logger().log(QuillLogger::kError,
                              "Stream protection: most datagrams fail the stream key check: wrong key?");
    } else if (fewFail && wrongKeyReported_) {
        wrongKeyReported_ = false;
        config_->statusMessages.replaceFormatted(kKeyStreamProtection, kStatusInfo, kKeyStreamProtection,
                                                 "Stream protection: the stream key matches again");
        config_->logger().log(QuillLogger::kInfo, "Stream protection: the stream key matches again");
    }
}

void StreamDecryptor::commitNextKey()
{
    if (!nextLoaded_)
        return;
    // Only when a key was in use did the sender change its key; otherwise
    // the key entered here has just been confirmed by the stream (the
    // return from a wrong-key spell is said by the key check).
    if (commitNextStreamKey(*config_, loadedNextText_) && currentLoaded_)
        config_->logger().log(QuillLogger::kInfo, "Stream protection: the sender's new key is now in use");
    // Either way the texts changed (or were changed by someone else): load
    // what they hold now.
    reloadKeys();
}

void StreamDecryptor::reportNoUsableKey()
{
    if (noKeyReported_)
        return;
    noKeyReported_ = true;
    config_->statusMessages.replaceFormatted(
        kKeyStreamProtection, kStatusError, kKeyStreamProtection,
        "Stream protection is on but no valid stream key is set - all packets are dropped");
    config_->logger().log(QuillLogger::kError,
                          "Stream protection is on but no valid stream key is set - all packets are dropped");
}

void StreamDecryptor::reportKeyUsable()
{
    if (!noKeyReported_)
        return;
    noKeyReported_ = false;
    config_->statusMessages.replaceFormatted(kKeyStreamProtection, kStatusInfo, kKeyStreamProtection,
                                             "Stream protection key loaded - decrypting packets");
    config_->logger().log(QuillLogger::kInfo, "Stream protection key loaded - decrypting packets");
}

} // namespace Networking
