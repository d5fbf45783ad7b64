#pragma once
// Keeps a modulator's regenerated 19 kHz pilot on the phase the stream
// carries. Every decoded block brings the encoder pilot's phase at one stream
// timestamp; once per block the lock predicts where its own oscillator will
// be at that timestamp and bends the oscillator's frequency over the block so
// the error is gone by then, never by more than (2 Hz + compensation). A
// small supervisor classifies blocks as in or out of lock, keeps a running
// correction's direction until the pilot is in lock again, widens the
// allowed deviation in 0.5 Hz steps when the error cannot be held, and
// reports phase jumps, except during the settling second after a reset or a
// timestamp discontinuity. Forged or broken blocks in the stream can move the
// phase at every block: the jump's line goes through the instance's channel
// for repeating lines.
//
// Receiver worker thread only (through MPXModulator::processBlock); nothing
// is allocated, the log and status calls do not block.
#include <cstdint>

#include "status/packet_error_channel.h"
#include "status/status_messages.h"

namespace player {

class PilotLock {
public:
    // How the phase error is wrapped before the in-lock test.
    enum LockMode : int32_t {
        kCorrectingUp = 0,   // error kept in [0, 1)
        kCorrectingDown = 1, // error kept in (-1, 0]
        kNearest = 2,        // error wrapped into (-0.5, 0.5)
    };

    PilotLock(PacketErrorChannel& lines, StatusMessageRing& statusMessages, double sampleRate);

    // Writes the pilot phase (cycles, each in [0, 1)) of count samples of a
    // block starting at `timestamp` into phases, and advances pilotPhase over
    // the block. blockPilotPhase holds at blockPilotPhaseTimestamp, at or
    // after `timestamp` (only their distance mod 2^32 is used).
    // expectedTimestamp: the block's expected timestamp (a mismatch starts the
    // settling second).
    void lock(uint64_t timestamp, uint64_t expectedTimestamp, float* phases, uint32_t count, double blockPilotPhase,
              uint64_t blockPilotPhaseTimestamp);

    // Moves pilotPhase over a gap of `distance` samples at the nominal
    // frequency, keeping the fraction (a stream that skipped samples keeps its
    // pilot running).
    void carryAcrossGap(uint32_t distance);

    // The settling second begins now (a modulator reset).
    void startSettling();

    double nominalStep() const { return pilotFrequency / sampleRate; }

    double pilotPhase = 0.0;        // cycles, at the first sample of the next block
    double pilotFrequency = 19000.0; // Hz
    double sampleRate;              // Hz
    int32_t lockMode = kNearest;
    bool pilotSettling = true;       // phase shifts are not reported while set
    bool shiftReported = false;      // the shift being corrected now was reported; cleared in lock
    int64_t settleStartNs = 0;       // steady clock when pilotSettling was last set
    int32_t inLockCount = 0;         // in-lock blocks since the last report or confirmation
    int32_t outOfLockScore = 0;      // +1 per out-of-lock block, -1 per in-lock block, >= 0
    int32_t blocksSinceCompensation = 0;
    float frequencyCompensation = 0.0f; // Hz on top of the base 2 Hz, multiples of 0.5
    bool compensationExhaustedReported = false;
    bool compensationTrial = false;  // a widening step awaits confirmation

private:
    PacketErrorChannel& lines_;
    StatusMessageRing& statusMessages_;
};

} // namespace player
