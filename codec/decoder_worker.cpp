/*
 * Runs a job on its own thread each time one is posted and signals its completion, until the
 * destructor stops it.
 */
#include "codec/decoder_worker.h"

#include "platform/program_thread.h"
#include "status/instance_config.h"

namespace codec {

DecoderWorker::DecoderWorker(QuillmuxInstanceConfig* config, CodecReporter reporter, std::function<void()> job)
    : config_(config),
      reporter_(reporter),
      job_(std::move(job)),
      thread_(platform::startProgramThread("Decoder worker", [this] { loop(); }))
{
}

DecoderWorker::~DecoderWorker()
{
    // The flag is cleared before the cancels, so a worker or a waitDone() caller that they wake
    // already reads it as false and neither starts a job nor accepts results.
    running_.exchange(false);
    jobReady_.cancel();
    jobDone_.cancel();
    if (thread_.joinable())
        thread_.join();
}

void DecoderWorker::loop()
{
    if (config_)
        config_->applyThreadPolicy(config_->decodingThreadPriority.load());
    reporter_.note(QuillLogger::kTrace, "Starting decoder worker thread");
    while (running_.load()) {
        if (!jobReady_.wait() || !running_.load())
            return; // woken for the stop: no stop message on this path
        job_();
        jobDone_.post();
    }
    reporter_.note(QuillLogger::kTrace, "Decoder worker thread stopped");
}

} // namespace codec
