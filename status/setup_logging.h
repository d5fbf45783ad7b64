#pragma once
// Builds the sink tree once at start-up and switches logging on:
//   standard output (info and above),
//   the tracer (every entry), which passes trace-level-and-above entries on
//   to the daily log files in the log folder and replays kept trace lines
//   after a warning, error or critical line.
// Debug lines are written nowhere.
#include <cstdio>
#include <memory>
#include <string>

#include "logging/file_log_sink.h"
#include "logging/log_tracer.h"
#include "logging/stdout_log_sink.h"
#include "platform/clock.h"

class QuillmuxInstanceConfig;

struct LoggingSinks {
    std::shared_ptr<QuillLogger::StdoutLogSink> console;
    std::shared_ptr<QuillLogger::LogTracer> tracer;
    std::shared_ptr<QuillLogger::FileLogSink> file;
};

struct LoggingOptions {
    const platform::WallClock* clock = nullptr; // for tests; nullptr = the process wall clock
    std::FILE* console = stdout;
    std::FILE* errors = stderr;
};

// Call once, before other threads log. The log files are named
// "quillmux_<date>_<time>.log".
LoggingSinks setupLogging(QuillmuxInstanceConfig& config, const std::string& logFolder,
                          const LoggingOptions& options = {});
