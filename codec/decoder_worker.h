#pragma once
// The worker thread of the version-0 decoder: it reconstructs channel B of
// each block while the packet process thread reconstructs channel A. (The
// decoders of versions 1-3 run A and B together on the packet process
// thread instead; see predictive_decoder.h.)
//
// One job at a time: the decoder stores the job's fields, post()s, does its
// own share and waits in waitDone(). The stop can never be lost: the
// destructor clears the run flag and cancels both semaphores, whose cancel
// is sticky, so a worker that tested the flag just before and only then
// starts to wait returns all the same, and the join always returns.
//
// Declare it as the decoder's last member: it starts after every other
// member is built and is joined before any of them goes.
#include <atomic>
#include <functional>
#include <thread>

#include "codec/codec_reporter.h"
#include "platform/semaphore.h"

class QuillmuxInstanceConfig;

namespace codec {

class DecoderWorker {
public:
    // `job` runs on the worker thread once per post(). Throws
    // std::system_error when the thread cannot start.
    DecoderWorker(QuillmuxInstanceConfig* config, CodecReporter reporter, std::function<void()> job);
    ~DecoderWorker();
    DecoderWorker(const DecoderWorker&) = delete;
    DecoderWorker& operator=(const DecoderWorker&) = delete;

    // Hands the job (whose fields the caller has stored) to the worker.
    void post() { jobReady_.post(); }
    // Waits for the job to finish. False when the decoder is being torn
    // down: the job's results must not be used.
    bool waitDone() { return jobDone_.wait() && running_.load(); }

    bool running() const { return running_.load(); }

private:
    void loop();

    QuillmuxInstanceConfig* config_;
    CodecReporter reporter_;
    std::function<void()> job_;
    platform::Semaphore jobReady_;
    platform::Semaphore jobDone_;
    std::atomic<bool> running_{true};
    std::thread thread_; // last
};

} // namespace codec
