#pragma once
// Prints log lines on standard output (the console of an operator watching
// the decoder). Program texts are Windows-1252 bytes; the terminal expects
// UTF-8, so the line is converted on the way out.
#include <cstdio>

#include "logging/log_sink.h"

namespace QuillLogger {

class StdoutLogSink final : public LogSink {
public:
    // `out` is for tests; the program prints to stdout.
    explicit StdoutLogSink(std::FILE* out = stdout) : out_(out) {}

    void write(const char* line, int length) override;
    void takeEntry(const LogEntry&) override {}
    bool wantsFormatted() const override { return true; }
    void flush() override {}

private:
    std::FILE* out_;
};

} // namespace QuillLogger
