#include "status/setup_logging.h"

#include <cstdio>

#include "status/instance_config.h"

LoggingSinks setupLogging(QuillmuxInstanceConfig& config, const std::string& logFolder,
                          const LoggingOptions& options)
{
    LoggingSinks sinks;
    sinks.console = std::make_shared<QuillLogger::StdoutLogSink>(options.console);
    sinks.console->threshold = QuillLogger::kInfo;

    sinks.tracer = std::make_shared<QuillLogger::LogTracer>();
    sinks.tracer->threshold = QuillLogger::kDebug;

    // Nothing changes the size limit while the program runs, so the sink
    // takes a copy and never reaches back into the configuration (it may
    // outlive it on a logger thread that is slow to stop).
    sinks.file = std::make_shared<QuillLogger::FileLogSink>(logFolder, "quillmux",
                                                            config.logFolderSizeLimitMb.load(), options.clock,
                                                            options.errors);
    sinks.file->threshold = QuillLogger::kTrace;
    // A full disk loses log lines: say so once where the operator looks,
    // on the console and in the status messages.
    sinks.file->setWriteFailureNotice(
        [console = options.console, relay = config.logStatus](const std::string& text) {
            if (console != nullptr) {
                std::fprintf(console, "%s\n", text.c_str());
                std::fflush(console);
            }
            relay->add(kStatusCritical, text);
        });
    sinks.tracer->addSink(sinks.file);

    auto& logger = config.logger();
    logger.addSink(sinks.console);
    logger.addSink(sinks.tracer);
    logger.setEnabled(true);
    return sinks;
}
