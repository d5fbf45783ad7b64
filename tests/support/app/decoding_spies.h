#pragma once
// Spies for the decoding side: they record what the controller and the
// decoder host ask of the receiver and the sound-card chain.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/decoding_side.h"
#include "player/backup_source.h"

namespace testing_support {

class SpySources : public app::ReceiverSources {
public:
    int firstSourceId() override
    {
        calls.push_back("first");
        return sourceExists ? 7 : 8;
    }
    bool joinMulticast(int id, const std::string& group, const std::string& address) override
    {
        calls.push_back("join " + std::to_string(id) + " " + group + " " + address);
        return sourceExists;
    }
    bool reopen(int id, int port) override
    {
        calls.push_back("reopen " + std::to_string(id) + " " + std::to_string(port));
        return sourceExists;
    }

    bool sourceExists = true;
    std::vector<std::string> calls;
};

// What the decoder host drives, recorded in call order.
class SpyControl : public app::DecoderControl {
public:
    void changeSoundcard(int index) override { calls.push_back("soundcard " + std::to_string(index)); }
    void requestDecoding(bool on) override { calls.push_back(on ? "decoding on" : "decoding off"); }
    bool awaitRequestCarriedOut() override
    {
        calls.push_back("await");
        return true;
    }
    app::ReceiverSources* sources() override { return &sources_; }
    void attachSampleTaps(player::SampleTap* playerTap, player::SampleTap* outputTap) override
    {
        this->playerTap = playerTap;
        this->outputTap = outputTap;
    }

    // Everything asked since the last take, sources included.
    std::vector<std::string> take()
    {
        std::vector<std::string> all = calls;
        all.insert(all.end(), sources_.calls.begin(), sources_.calls.end());
        calls.clear();
        sources_.calls.clear();
        return all;
    }

    SpySources sources_;
    std::vector<std::string> calls;
    player::SampleTap* playerTap = nullptr;
    player::SampleTap* outputTap = nullptr;
};

// What the controller asked of the decoding side; shared with the test, so
// it can be read after the controller (which owns the side) is gone.
struct DecodingRecord {
    mutable std::mutex mutex;
    bool sink = true;
    std::vector<std::string> calls;

    std::vector<std::string> taken() const
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    void setSink(bool ready)
    {
        std::lock_guard lock(mutex);
        sink = ready;
    }
    void note(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

// The decoding side as the controller sees it; the control thread calls it.
class SpyDecodingSide : public app::DecodingSide {
public:
    explicit SpyDecodingSide(std::shared_ptr<DecodingRecord> record) : record_(std::move(record)) {}

    bool sinkReady() const override
    {
        std::lock_guard lock(record_->mutex);
        return record_->sink;
    }
    void startSink() override { record_->note("start sink"); }
    void stopSink() override { record_->note("stop sink"); }
    void startReceiver() override { record_->note("start receiver"); }
    void stopReceiver() override { record_->note("stop receiver"); }
    void changeSoundcard(int index, bool gps, bool startNow) override
    {
        record_->note("soundcard " + std::to_string(index) + (gps ? " gps" : "") + (startNow ? " started" : ""));
    }
    app::FailureModeResult setSoundcardFailureMode(int mode, std::function<void()>) override
    {
        record_->note("failure mode " + std::to_string(mode));
        return app::FailureModeResult::set;
    }
    app::ReceiverSources* sources() override { return nullptr; }

private:
    std::shared_ptr<DecodingRecord> record_;
};

} // namespace testing_support
