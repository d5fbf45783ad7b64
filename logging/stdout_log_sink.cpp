/*
 * Writes each line to the stream, converting it to UTF-8 only when it holds non-ASCII bytes.
 */
#include "logging/stdout_log_sink.h"

#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace QuillLogger {

void StdoutLogSink::write(const char* line, int length)
{
    if (length <= 0)
        return;
    const std::string_view text(line, static_cast<size_t>(length));
    if (platform::isAscii(text)) {
        std::fwrite(text.data(), 1, text.size(), out_);
    } else {
        const std::string converted = platform::cp1252ToUtf8(text);
        std::fwrite(converted.data(), 1, converted.size(), out_);
    }
    // Flushing after each line leaves nothing for flush() to do.
    std::fflush(out_);
}

} // namespace QuillLogger
