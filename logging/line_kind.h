#pragma once
// The kind of a log line, for the code that writes a repeating line once
// instead of every time: its text with the numbers and the quoted part left
// out, up to a "[" (where a summarised line carries its count of repeats).
// So "jump from 10 to 20" and "jump from 30 to 40 [and 5 more like it]" are
// one kind, and so are two refused web sets that differ only in the value
// and the client address they name.
#include <cstdint>
#include <string_view>

namespace QuillLogger {

// FNV-1a over the kept characters; never 0 (0 marks a free slot in the
// tables that use it). The quoted part runs from the first quote to the
// last: a quoted value comes from outside and may hold quotes of its own,
// and what it holds must never make a kind of its own.
uint64_t lineKind(std::string_view text);

// Whether a line sums up repeats of its kind: it ends in the count that the
// channel for repeating lines (status/packet_error_channel.h) puts after
// it, "[and 12 more like it in the last 10 s]" or "[12 more like it in the
// last 10 s]".
bool summarisesRepeats(std::string_view text);

} // namespace QuillLogger
