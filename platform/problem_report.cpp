/*
 * Builds crash texts in fixed buffers and routes them to standard error, the one process-wide
 * record and an optional sink. Two paths lead here: a C++ exception caught by runGuarded goes
 * through formatExceptionMessage, and a fatal signal goes through onFatalSignal, which ends the
 * process. Both share formatCrashText, which therefore has to stay usable inside a signal handler.
 * The record's text is guarded by a spin flag, while its state and stop request are atomics that
 * can be read without it.
 */
#include "platform/problem_report.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace platform {

namespace {

constexpr const char* kVersion = "4.1.2";

// Bounded text building without a library formatter: the fatal-signal
// reporter runs it inside a signal handler.
class CrashTextWriter {
public:
    explicit CrashTextWriter(char (&out)[kProblemTextCapacity]) : out_(out) { out_[0] = '\0'; }

    CrashTextWriter& text(const char* s)
    {
        for (; s != nullptr && *s != '\0'; ++s)
            put(*s);
        return *this;
    }
    CrashTextWriter& hex(uint64_t value)
    {
        // Sixteen digits hold any 64-bit value. They are produced lowest first and written back to
        // front: 0x1a0 is stored as '0', 'a', '1' and comes out as "1a0". The do-while makes zero
        // print as "0".
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (count > 0)
            put(digits[--count]);
        return *this;
    }
    CrashTextWriter& decimal(int64_t value)
    {
        // Negated as unsigned, because the most negative 64-bit value has no positive signed
        // counterpart.
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        if (value < 0)
            put('-');
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (count > 0)
            put(digits[--count]);
        return *this;
    }
    // Must be called last: put() does not terminate the text as it grows.
    int finish()
    {
        out_[length_] = '\0';
        return length_;
    }

private:
    void put(char c)
    {
        // Keeps the last byte for the terminating zero; characters beyond 1023 are dropped.
        if (length_ < kProblemTextCapacity - 1)
            out_[length_++] = c;
    }

    char (&out_)[kProblemTextCapacity];
    int length_ = 0;
};

int64_t asSigned(uint64_t value) { return static_cast<int64_t>(value); }

// Per thread, because the handler runs on the thread that faulted and so reads that thread's name.
thread_local const char* crashThreadName = "Quillmux";

CrashTextSink crashSink = nullptr;
int crashSinkFlushMs = 0;

void writeAll(int fd, const char* text, size_t length)
{
    // write() may accept only part of the text, so the rest is offered again; an error ends the
    // attempt.
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

uint32_t codeForSignal(int signo)
{
    switch (signo) {
    case SIGFPE: return kIntegerDivideByZeroCode;
    case SIGILL: return kIllegalInstructionCode;
    default: return kAccessViolationCode;
    }
}

void onFatalSignal(int signo, siginfo_t* info, void* context)
{
    CrashInfo crash;
    crash.threadName = crashThreadName;
    crash.code = codeForSignal(signo);
    crash.accessedAddress = reinterpret_cast<uint64_t>(info->si_addr);
    // Stands in for the instruction address where the x86-64 register context below is not
    // available.
    crash.address = crash.accessedAddress;
#if defined(__x86_64__)
    if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        // The faulting instruction, as opposed to the data address in si_addr. For the write flag,
        // an error code of 6 (binary 110) shifted right by one gives 3, and its low bit 1 means a
        // write; 4 gives 0, a read.
        crash.address = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
        // Bit 1 of the page-fault error code: the access was a write.
        crash.readWrite = (static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]) >> 1) & 1u;
    }
#else
    (void)context;
#endif
    Dl_info module{};
    if (dladdr(reinterpret_cast<void*>(crash.address), &module) != 0 && module.dli_fname != nullptr)
        crash.moduleName = module.dli_fname;
    // The load address can change from run to run; the distance between this address and a crash
    // address in the same module does not.
    crash.offsetInfo = reinterpret_cast<uint64_t>(&formatCrashText);

    // Static, so the 1 KiB buffer takes no room on the signal stack.
    static char text[kProblemTextCapacity];
    const int length = formatCrashText(crash, text);
    writeAll(STDERR_FILENO, text, static_cast<size_t>(length));
    writeAll(STDERR_FILENO, "\n", 1);
    problemReport().recordFromSignal(text, length, kProblemFatal);
    if (crashSink != nullptr) {
        crashSink(text);
        // Split because the nanosecond part must stay below one second: 1500 ms becomes 1 s and
        // 500000000 ns.
        const timespec pause{crashSinkFlushMs / 1000, (crashSinkFlushMs % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    // The default action ends the process once this handler returns.
    signal(signo, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending until the
    // return.
    raise(signo);
}

} // namespace

void ProblemReport::lock() const
{
    while (busy_.test_and_set(std::memory_order_acquire)) {
    }
}

void ProblemReport::clear()
{
    lock();
    std::memset(text_, 0, sizeof text_);
    state_.store(kProblemNone, std::memory_order_release);
    stopRequested_.store(false, std::memory_order_release);
    unlock();
}

void ProblemReport::record(std::string_view text, int32_t state)
{
    const size_t length = text.size() < kProblemTextCapacity - 1 ? text.size() : kProblemTextCapacity - 1;
    lock();
    std::memcpy(text_, text.data(), length);
    text_[length] = '\0';
    // Set after the text and before the unlock: a reader that sees this state and then calls
    // text() gets this text or a later one.
    state_.store(state, std::memory_order_release);
    unlock();
}

void ProblemReport::recordFromSignal(const char* text, int length, int32_t state)
{
    // The signal may have interrupted the very thread that holds the lock, and waiting for it
    // would then never end.
    if (busy_.test_and_set(std::memory_order_acquire))
        return;
    const int kept = length < kProblemTextCapacity - 1 ? length : kProblemTextCapacity - 1;
    std::memcpy(text_, text, static_cast<size_t>(kept));
    text_[kept] = '\0';
    state_.store(state, std::memory_order_release);
    unlock();
}

void ProblemReport::requestStop()
{
    // Stored before the flag, so a thread that sees the stop request also sees this state or a
    // later one. The recorded text stays.
    state_.store(kProblemFatal, std::memory_order_release);
    stopRequested_.store(true, std::memory_order_release);
}

std::string ProblemReport::text() const
{
    lock();
    std::string copy(text_);
    unlock();
    return copy;
}

ProblemReport& problemReport()
{
    static ProblemReport report;
    return report;
}

void requestStop() { problemReport().requestStop(); }

int formatCrashText(const CrashInfo& info, char (&out)[kProblemTextCapacity])
{
    CrashTextWriter w(out);
    const char* module = info.moduleName != nullptr ? info.moduleName : "-";
    switch (info.code) {
    case kAccessViolationCode:
        w.text(info.threadName).text("\n(Exception 0x").hex(info.code).text(" at address 0x").hex(info.address);
        w.text(" of ").text(module).text(", read/write=").decimal(asSigned(info.readWrite));
        w.text(", r/w location=0x").hex(info.accessedAddress).text(")\nOffset-info: 0x").hex(info.offsetInfo);
        w.text(", version ").text(kVersion).text(".\n");
        break;
    case kDelayLoadModuleMissingCode:
    case kDelayLoadEntryMissingCode:
        w.text(info.threadName)
            .text(info.code == kDelayLoadModuleMissingCode
                      ? ":\nRequired DLL file not found. Some functions will not work properly.\nAddress 0x"
                      : ":\nDLL version mismatch (an unexpected DLL version was found).\nAddress 0x");
        w.hex(info.address).text(" of ").text(module).text(").\nOffset-info: 0x").hex(info.offsetInfo);
        w.text(", version ").text(kVersion).text(".\n");
        break;
    default:
        w.text(info.threadName).text("\n(Exception 0x").hex(info.code).text(" at address 0x").hex(info.address);
        w.text(" of ").text(module).text(")\nOffset-info: 0x").hex(info.offsetInfo);
        w.text(", version ").text(kVersion).text(".\n");
        break;
    }
    return w.finish();
}

int formatExceptionMessage(const CrashInfo& info)
{
    char text[kProblemTextCapacity];
    const int length = formatCrashText(info, text);
    // Passes the current state back in, so that only the text changes; runGuarded raises the state
    // afterwards.
    problemReport().record(std::string_view(text, static_cast<size_t>(length)), problemReport().state());
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    return 1;
}

bool runGuarded(const char* threadName, const std::function<void()>& loop)
{
    try {
        loop();
        return true;
    } catch (...) {
        // Address 0 and module "-" come from the defaults of CrashInfo, as a caught exception
        // carries neither.
        CrashInfo crash;
        crash.threadName = threadName;
        crash.code = kCxxExceptionCode;
        crash.offsetInfo = reinterpret_cast<uint64_t>(&formatCrashText);
        formatExceptionMessage(crash);
        requestStop();
        return false;
    }
}

void installFatalSignalReporter(CrashTextSink sink, int sinkFlushMs)
{
    // Stored before the handlers are installed, so a signal arriving right after finds them set.
    crashSink = sink;
    crashSinkFlushMs = sinkFlushMs < 0 ? 0 : sinkFlushMs;

    // A stack overflow leaves no stack for the handler: give it its own.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);

    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    // SA_SIGINFO delivers the fault address and registers; without SA_ONSTACK the alternate stack
    // would not be used.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigaction(signo, &action, nullptr);
}

// Keeps the pointer without copying, so the text must outlive the thread's use of it; null
// restores the default.
void setCrashThreadName(const char* name) { crashThreadName = name != nullptr ? name : "Quillmux"; }

} // namespace platform
