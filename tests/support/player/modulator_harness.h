#pragma once
// Drives an MPXModulator as the receiver worker does: synthetic decoded
// blocks (planes zero-stuffed from the coded rate), the pilot phase the
// encoder would send, an RDS chunk per block, and the output read after
// every chunk. Collects the composite with the stream timestamp of its first
// sample.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/decoded_audio_store.h"
#include "player/mpx_modulator.h"
#include "player/rds_generator.h"
#include "player/real_fft.h"
#include "status/instance_config.h"
#include "support/logging/capturing_sink.h"

namespace playertest {

// Signals of one plane as functions of the stream time in seconds.
struct PlaneSignals {
    std::function<double(double)> left = [](double) { return 0.0; };
    std::function<double(double)> right = [](double) { return 0.0; };
    std::function<double(double)> quadrature = [](double) { return 0.0; };
    double step = 0.0; // quantiser step planes 3 and 4 at the coded positions
};

template <uint32_t F>
class ModulatorHarness {
public:
    static constexpr double kRate = 192000.0;
    static constexpr uint32_t kStuffing = 5; // 192,000 / 38,400

    ModulatorHarness()
        : config(std::make_shared<QuillmuxInstanceConfig>()),
          log(std::make_shared<testing_support::CapturingSink>(false)),
          modulator(std::make_unique<player::MPXModulator<F>>(*config)),
          rdsGenerator(config->packetErrors)
    {
        config->logger().addSink(log);
        config->logger().setEnabled(true);
    }

    // One block of `count` samples at `timestamp`: planes, pilot phase (the
    // encoder's pilot at pilotHz with phase pilotOffset cycles at t = 0), RDS
    // (zeros unless rds is given), then the output read.
    void feedBlock(uint64_t timestamp, uint32_t count, const std::vector<float>* rds = nullptr)
    {
        for (int p = 0; p < 5; ++p)
            std::fill(block.plane(p), block.plane(p) + count, 0.0f);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t n = static_cast<uint32_t>(timestamp + i);
            if (n % kStuffing != 0)
                continue;
            const double t = static_cast<double>(n) / kRate;
            block.plane(0)[i] = static_cast<float>(signals.left(t));
            block.plane(1)[i] = static_cast<float>(signals.right(t));
            block.plane(2)[i] = static_cast<float>(signals.quadrature(t));
            block.plane(3)[i] = static_cast<float>(signals.step);
            block.plane(4)[i] = static_cast<float>(signals.step);
        }
        const uint64_t phaseAt = static_cast<uint32_t>(timestamp + count);
        const double cycles = pilotHz * static_cast<double>(phaseAt) / kRate + pilotOffset;
        const float phase = static_cast<float>(cycles - std::floor(cycles));
        modulator->pilotOn = pilotOn;
        modulator->processBlock(timestamp, block.plane(0), block.stride(), count, phase, phaseAt, peakLevel);
        if (rdsBit) {
            feedRds(timestamp, count);
            return;
        }
        zeros.assign(count, 0.0f);
        modulator->writeRds(rds ? rds->data() : zeros.data(), count, timestamp, peakLevel);
        drain();
    }

    // The encoder's RDS bit clock: bit k spans [k T, (k + 1) T) in stream
    // samples. A block carries the bits that end within it and the clock's
    // phase at its end; the generator's chunks go to the modulator as the
    // receiver worker passes them.
    static constexpr double kBitSamples = 192000.0 / 1187.5;
    void feedRds(uint64_t timestamp, uint32_t count)
    {
        const double end = static_cast<double>(timestamp + count) / kBitSamples;
        const uint64_t lastBit = static_cast<uint64_t>(std::floor(end));
        if (nextBit == 0)
            nextBit = static_cast<uint64_t>(std::floor(static_cast<double>(timestamp) / kBitSamples));
        codec::RdsBlockData data;
        data.bitCount = static_cast<uint32_t>(lastBit - nextBit);
        for (uint32_t i = 0; i < data.bitCount; ++i)
            data.setBit(i, rdsBit(nextBit + i));
        nextBit = lastBit;
        data.bitPhase = static_cast<float>(std::floor((end - std::floor(end)) * 65536.0) / 65536.0);
        rdsGenerator.generate(data, rdsGain, static_cast<uint32_t>(timestamp), count);
        float chunk[player::RdsGenerator::kChunkLength];
        uint32_t n = 0;
        do {
            uint64_t ts = 0;
            n = rdsGenerator.read(chunk, &ts);
            modulator->writeRds(chunk, n, ts, peakLevel);
            drain();
        } while (n == player::RdsGenerator::kChunkLength);
    }

    // Blocks that end a quarter bit after a bit boundary (a bit-clock phase
    // below one half) from `start` until `samples` are fed.
    void feedRdsStream(uint64_t start, uint64_t samples)
    {
        uint64_t ts = start;
        while (ts < start + samples) {
            const double bits = std::floor(static_cast<double>(ts + 3800) / kBitSamples);
            const uint64_t end = static_cast<uint64_t>(std::llround((bits + 0.25) * kBitSamples));
            feedBlock(ts, static_cast<uint32_t>(end - ts));
            ts = end;
        }
    }

    // Blocks of blockLength back to back from `start` until `samples` are fed.
    void feedStream(uint64_t start, uint64_t samples, uint32_t blockLength = 3840)
    {
        for (uint64_t done = 0; done < samples; done += blockLength)
            feedBlock(static_cast<uint32_t>(start + done), blockLength);
    }

    void drain()
    {
        float composite[4096];
        float phase[4096];
        for (;;) {
            uint64_t ts = 0;
            const uint32_t n = modulator->readOutput(composite, phase, &ts, 4096);
            if (n == 0)
                return;
            modulator->streamReset = false; // the output stage's part
            if (output.empty())
                firstTimestamp = ts;
            else if (static_cast<uint32_t>(firstTimestamp + output.size()) != ts)
                outputContiguous = false;
            output.insert(output.end(), composite, composite + n);
            phases.insert(phases.end(), phase, phase + n);
        }
    }

    // The last `count` output samples as doubles, and the stream timestamp of
    // their first.
    std::vector<double> tail(size_t count, uint64_t* start = nullptr) const
    {
        const size_t first = output.size() - count;
        if (start)
            *start = static_cast<uint32_t>(firstTimestamp + first);
        return std::vector<double>(output.begin() + static_cast<std::ptrdiff_t>(first), output.end());
    }

    player::RealFftSetup fft;
    std::shared_ptr<QuillmuxInstanceConfig> config;
    std::shared_ptr<testing_support::CapturingSink> log;
    std::unique_ptr<player::MPXModulator<F>> modulator;
    codec::SamplePlanes block{4096};
    std::vector<float> zeros;
    player::RdsGenerator rdsGenerator;
    std::function<bool(uint64_t)> rdsBit; // the encoder's bit k; RDS is zeros without it
    float rdsGain = 0.045f;
    uint64_t nextBit = 0;
    PlaneSignals signals;
    double pilotHz = 19000.0;
    double pilotOffset = 0.0;
    bool pilotOn = true;
    float peakLevel = 1.0f;

    std::vector<float> output;
    std::vector<float> phases;
    uint64_t firstTimestamp = 0;
    bool outputContiguous = true;
};

} // namespace playertest
