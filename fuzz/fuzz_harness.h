#pragma once
// What every fuzz target here does, so that the coverage of a run is what
// each input reaches on its own, and replaying the corpus in a fresh process
// reaches the same code:
//
// - Parse from an ExactCopy of the input: a heap buffer of exactly the
//   input's size, so a read one byte past the datagram is an
//   AddressSanitizer report (a fixed-size slot would hide it), and parsers
//   that work in place may write to it.
// - Give every input fresh state: build parsers, decoders and models inside
//   LLVMFuzzerTestOneInput (on the heap when large), or put them back fully
//   before use. Nothing an input does may change what the next one reaches.
//   Several steps inside one input (a sequence of datagrams, say) are fine.
// - No thread other than the fuzzing one runs while an input runs: its
//   coverage would be credited to whatever input happens to run. Objects
//   that start threads are built once in LLVMFuzzerInitialize and their
//   threads stopped there; quietConfig() does so for the program's
//   configuration (logger and notification threads). Never start a thread
//   per input; fuzz the parser behind it instead.
// - Coverage never depends on the time of day: quietConfig() stops the wall
//   clock (status lines and log entries carry a formatted time, whose digits
//   take different branches at different hours). A parser that reads the
//   steady clock gets a platform::ManualSteadyClock of its own.
// - Check results with require(): a broken contract aborts with a message.
//
// Per-target run options live beside the target: fuzz/<target>.options (one
// libFuzzer flag a line, e.g. -max_len=8200 or -dict=fuzz/<target>.dict),
// seeds in fuzz/corpus/<target>/. scripts/fuzz.sh runs a target with them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "logging/logger.h"
#include "params/parameter_model.h"
#include "platform/clock.h"
#include "status/instance_config.h"

namespace fuzz {

// The input (or a part of it) in a heap buffer of exactly its size.
class ExactCopy {
public:
    ExactCopy(const uint8_t* data, size_t size) : bytes_(new uint8_t[size]), size_(size)
    {
        if (size > 0)
            std::memcpy(bytes_.get(), data, size);
    }
    explicit ExactCopy(std::span<const uint8_t> part) : ExactCopy(part.data(), part.size()) {}

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    uint32_t size32() const { return static_cast<uint32_t>(size_); }
    std::span<uint8_t> span() { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<uint8_t[]> bytes_; // never null, also for an empty input
    size_t size_;
};

// Reads an input front to back: small choices first, the rest as data.
// Past the end it yields zeros and empty spans, never a read outside.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>((uint16_t{byte()} << 8) | byte()); }
    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }
    // The next `count` bytes, or fewer at the end.
    std::span<const uint8_t> take(size_t count)
    {
        const size_t n = count < remaining() ? count : remaining();
        const std::span<const uint8_t> part(data_ + pos_, n);
        pos_ += n;
        return part;
    }
    std::span<const uint8_t> rest() { return take(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

inline void require(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Stops the wall clock at one instant (2026-03-14 11:22:33 UTC) for the
// rest of the run.
inline void stopWallClock()
{
    static platform::ManualWallClock clock(17734873530000000);
    platform::installWallClock(&clock);
}

// The program's configuration without its background threads: the logger
// and the notifier are stopped (logging is off, as in a fresh configuration),
// so nothing runs beside the input, and the wall clock stands still. Call it
// first from LLVMFuzzerInitialize. Never destroyed: the fuzzer ends the
// process without tearing it down.
inline QuillmuxInstanceConfig& quietConfig()
{
    static QuillmuxInstanceConfig& config = [] () -> QuillmuxInstanceConfig& {
        stopWallClock();
        auto* made = new QuillmuxInstanceConfig;
        made->fileEvents.stop();
        made->logger().stop();
        return *made;
    }();
    return config;
}

// The owner of a parameter model built by a target: a refused value goes to
// the log, as the program reports it, and the log of quietConfig() is off, so
// no input prints a line.
class QuietModelOwner final : public ModelOwner {
public:
    void reportRejected(std::string_view line) override
    {
        quietConfig().logger().logText(QuillLogger::kWarning, line);
    }
};

// Puts back what inputs change in the configuration: the on/off switches as
// a fresh configuration has them, empty texts, and an empty status-message
// ring. A target that sets other fields puts those back itself.
inline void resetConfig(QuillmuxInstanceConfig& config)
{
    static const RunningSettings fresh;
    for (size_t i = 0; i < config.switches.size(); ++i)
        config.switches[i].store(fresh.switches[i].load());
    config.currentStreamKey.set(std::string());
    config.nextStreamKey.set(std::string());
    config.qmuxDecoderBackupFile.set(std::string());
    config.qmuxGpsNmeaDeviceName.set(std::string());
    // Nothing keeps a pointer to the ring: a new one replaces it in place.
    std::destroy_at(&config.statusMessages);
    std::construct_at(&config.statusMessages);
}

} // namespace fuzz
