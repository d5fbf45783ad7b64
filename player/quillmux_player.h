#pragma once
// The playout engine of one decoder instance: everything between the decoded
// audio and the sound card. It owns the two modulators (1024-sample frames
// for ordinary streams, 8192 for extended ones) with the per-stream flags
// they share, the MPX output buffer that joins the
// receiver worker (writer, through the output stage) to the FM output's
// sound-card callback (reader, through readSamples), the output stage, the
// two test-tone buffers and the state of the read path (dropout measurement,
// backup timer). The backup file player and the monitoring output are
// playout sources attached from outside; until they are, the read path runs
// without backup and the output stage without monitoring.
//
// Built once at start-up as one 64-byte-aligned block and never
// reallocated: nothing is allocated per block or per sound-card buffer.
//
// Threads: outputStage and the modulator selection on the receiver worker;
// readSamples on the FM output's callback; everything else before the
// threads start. useModulator8192 is an atomic flag both sides read.
// readSamples takes no lock: its status messages go through a lock-free
// report queue (the stream's, once the FM output wires it; until then the
// player's own) that an ordinary thread applies.
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/aligned_new.h"
#include "player/backup_source.h"
#include "player/dropout_measurement.h"
#include "player/generated_tone_buffer.h"
#include "player/monitoring_output.h"
#include "player/mpx_modulator.h"
#include "player/mpx_output_buffer.h"
#include "player/output_stage.h"
#include "status/callback_report_queue.h"

class QuillmuxInstanceConfig;

namespace player {

class QuillmuxPlayer : public platform::AlignedNew<QuillmuxPlayer> {
public:
    // (first timestamp of the read, samples read, all of them from the stream)
    using PlayoutPositionCallback = std::function<void(uint64_t, uint32_t, bool)>;

    // outputSlots: the output buffer's largest capacity (tests build small players).
    explicit QuillmuxPlayer(QuillmuxInstanceConfig& config, uint32_t sampleRate = 192000,
                            uint32_t outputSlots = MpxOutputBuffer::kMaxSlots);
    // Stops a started monitoring card before anything is released.
    ~QuillmuxPlayer();
    QuillmuxPlayer(const QuillmuxPlayer&) = delete;
    QuillmuxPlayer& operator=(const QuillmuxPlayer&) = delete;

    // ---- wiring, before the threads start ----
    void setPlayoutPositionCallback(PlayoutPositionCallback callback) { playoutPosition_ = std::move(callback); }
    void setBackup(BackupSource* backup) { backup_ = backup; }
    void setMonitoring(MonitoringOutput* monitoring);
    // Slot 2 (samples as they come from the buffer) and slot 3 (what goes out).
    void setStreamTap(SampleTap* tap) { streamTap_ = tap; }
    void setOutputTap(SampleTap* tap) { outputTap_ = tap; }
    // The queue readSamples reports into: the one of the stream whose
    // callback calls readSamples (it has one producer thread), applied by
    // that stream's thread. Must outlive the player's use of it; null goes
    // back to the player's own queue.
    void setCallbackReports(CallbackReportQueue* reports) { reports_ = reports ? reports : &ownReports_; }
    CallbackReportQueue& callbackReports() { return *reports_; }

    // ---- sound-card side ----

    // Fills count samples for the FM output: the buffered composite (pilot
    // over gaps), the backup audio while it plays, or the test tone while it
    // is on. Reports the playout position to the receiver and runs the
    // backup rule. Returns the stream timestamp of the first sample when the
    // stream is judged good and playing, otherwise -1.
    int64_t readSamples(float* out, uint32_t count);

    // ---- receiver-worker side ----

    // One chunk from the selected modulator through the output stage
    // (fade-in after a reset, monitoring, output buffer). Returns the
    // samples moved.
    uint32_t outputStage();
    // The same from a given modulator; fadeLength 8192 or 1024 by its frame size.
    template <class Modulator>
    uint32_t outputStage(Modulator& modulator, uint32_t fadeLength)
    {
        return outputStage_.move(modulator, fadeLength);
    }

    // Per-stream values from reset packets (packet process thread): the
    // pilot level of both modulators and of the generated pilot, the 57 kHz
    // carrier choice and the stream flags.
    void streamReset(float pilotLevel, bool rdsQuadrature);

    MPXModulator<1024> modulator1024;
    MPXModulator<8192> modulator8192;

    std::atomic<bool> useModulator8192{true};
    // Measured speed of the incoming stream (stream seconds per steady-clock
    // second, 1.0 nominal), -1.0 until measured; the receiver worker stores
    // it, the sound-card outputs load it.
    std::atomic<double> incomingSpeed{-1.0};
    int32_t modulatorSwitchCountdown = 0;

    MpxOutputBuffer& outputBuffer() { return outputBuffer_; }
    const MpxOutputBuffer& outputBuffer() const { return outputBuffer_; }
    uint32_t outputBufferFill() const { return outputBuffer_.fill(); }
    uint32_t sampleRate() const { return sampleRate_; }
    const DropoutMeasurement& dropoutMeasurement() const { return dropout_; }
    bool backupTimerRunning() const { return backupTimerRunning_; }

private:
    DropoutSettings dropoutSettings() const;

    QuillmuxInstanceConfig& config_;
    const uint32_t sampleRate_;
    PlayoutPositionCallback playoutPosition_;
    MpxOutputBuffer outputBuffer_;
    OutputStage outputStage_;
    bool backupTimerRunning_ = false;
    int64_t backupTimerStartNs_ = 0;
    DropoutMeasurement dropout_;
    GeneratedToneBuffer toneBuffer1024_;
    GeneratedToneBuffer toneBuffer8192_;
    BackupSource* backup_ = nullptr;
    MonitoringOutput* monitoring_ = nullptr;
    SampleTap* streamTap_ = nullptr;
    SampleTap* outputTap_ = nullptr;
    CallbackReportQueue ownReports_;
    CallbackReportQueue* reports_ = &ownReports_;
};

} // namespace player
