#pragma once
// The process-wide record of the last problem met, and the crash texts.
//
// The record holds one text (at most 1023 characters) and a state: 0 none,
// 1 a guard saw a NaN value, 2 a web-protocol error, 3 fatal (a crashed
// web-server thread, a failed transform set-up). A later writer replaces the
// text and state of an earlier one. Writers copy under a short spin lock
// (1 KiB copy), so a sound-card callback may write too; the fatal-signal
// reporter only tries the lock once and never waits.
//
// Crash texts keep the four formats of the program's crash reports. On
// Linux there are no structured exceptions: a C++ exception escaping a
// guarded loop is reported with kCxxExceptionCode, address 0 and module "-";
// a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL) is reported by the
// fatal-signal reporter with the matching code, after which the process ends
// (a faulted thread is never resumed).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr int kProblemTextCapacity = 1024;

enum ProblemState : int32_t {
    kProblemNone = 0,
    kProblemNanSeen = 1,
    kProblemProtocol = 2,
    kProblemFatal = 3,
};

class ProblemReport {
public:
    // Text all zero, state 0, no stop request.
    void clear();
    // Copies at most 1023 characters of `text`, then sets the state.
    void record(std::string_view text, int32_t state);
    // State 3 and the stop request.
    void requestStop();

    std::string text() const;
    int32_t state() const { return state_.load(std::memory_order_acquire); }
    bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

    // For the fatal-signal reporter: stores the text only when the lock is
    // free at once.
    void recordFromSignal(const char* text, int length, int32_t state);

private:
    void lock() const;
    void unlock() const { busy_.clear(std::memory_order_release); }

    mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    char text_[kProblemTextCapacity] = {};
    std::atomic<int32_t> state_{kProblemNone};
    std::atomic<bool> stopRequested_{false};
};

// The one record of the process.
ProblemReport& problemReport();
// Sets the process record's state to 3 and its stop request.
void requestStop();

// ---- crash texts ------------------------------------------------------------

inline constexpr uint32_t kAccessViolationCode = 0xC0000005u;
inline constexpr uint32_t kDelayLoadModuleMissingCode = 0xC06D007Eu;
inline constexpr uint32_t kDelayLoadEntryMissingCode = 0xC06D007Fu;
inline constexpr uint32_t kIllegalInstructionCode = 0xC000001Du;
inline constexpr uint32_t kIntegerDivideByZeroCode = 0xC0000094u;
// A C++ exception that left a guarded loop.
inline constexpr uint32_t kCxxExceptionCode = 0xE06D7363u;

struct CrashInfo {
    const char* threadName = "";
    uint32_t code = 0;
    // Printed as a signed 64-bit value: widen a 32-bit address with
    // signExtendAddress so that one with its top bit set shows eight
    // leading "f" digits.
    uint64_t address = 0;
    const char* moduleName = "-"; // "-" when the module is unknown
    uint64_t readWrite = 0;       // access violation: 0 read, 1 write
    uint64_t accessedAddress = 0; // access violation: the address touched
    uint64_t offsetInfo = 0;      // run-time address of a fixed place in the program
};

constexpr uint64_t signExtendAddress(uint32_t address)
{
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(address)));
}

// Writes the crash text for `info` into `out` (at most 1023 characters and a
// terminating zero); returns its length. Allocates nothing and calls no
// library formatter, so the fatal-signal reporter may use it.
int formatCrashText(const CrashInfo& info, char (&out)[kProblemTextCapacity]);

// The crash text into the process record and "%s\n" on standard error;
// returns 1 (the handler runs).
int formatExceptionMessage(const CrashInfo& info);

// Runs `loop` under the crash guard: an exception that leaves it is
// reported with formatExceptionMessage (thread `threadName`) and
// requestStop(). True when the loop returned normally, false after a crash;
// the caller decides whether the thread ends or enters its loop again.
bool runGuarded(const char* threadName, const std::function<void()>& loop);

// Where the fatal-signal reporter also sends the crash text (the log); must
// not block. Empty: standard error only.
using CrashTextSink = void (*)(const char* text);

// Installs the reporter for SIGSEGV, SIGBUS, SIGFPE and SIGILL on an
// alternate stack of the calling thread: it writes the crash text to
// standard error and `sink`, stores it in the record, waits up to
// `sinkFlushMs` for the sink's writer, then lets the default action end the
// process.
void installFatalSignalReporter(CrashTextSink sink, int sinkFlushMs = 200);

// The calling thread's name in crash texts (a static text); "Quillmux" when
// never set.
void setCrashThreadName(const char* name);

} // namespace platform
