#pragma once
// libsndfile, loaded when first needed: the program is not linked against
// it, so a machine without it still runs everything but the backup file
// (whose open then fails with "Libsndfile not available"). The library is
// found only through the system's own search path (never a folder from the
// settings or the working directory); tests pass the name of a stub.
//
// A loader that found no library tries again at its next call; one that
// loaded a library lacking a needed entry point stays unavailable until it
// is destroyed. Each loader belongs to one LibsndFileHandle and so to one
// thread; the handle owns the stdio stream libsndfile reads through.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace player {

// libsndfile's public types, as far as this program uses them.
using sf_count_t = int64_t;
struct SNDFILE;
struct SfInfo {
    sf_count_t frames = 0;
    int samplerate = 0;
    int channels = 0;
    int format = 0;
    int sections = 0;
    int seekable = 0;
};
struct SfVirtualIo {
    sf_count_t (*getFileLength)(void* user);
    sf_count_t (*seek)(sf_count_t offset, int whence, void* user);
    sf_count_t (*read)(void* buffer, sf_count_t count, void* user);
    sf_count_t (*write)(const void* buffer, sf_count_t count, void* user);
    sf_count_t (*tell)(void* user);
};
inline constexpr int kSfmRead = 0x10;
inline constexpr char kLibsndfileName[] = "libsndfile.so.1";

class LibsndFileLoader {
public:
    virtual ~LibsndFileLoader() = default;
    virtual SNDFILE* open(const char* path, int mode, SfInfo* info) = 0;
    virtual SNDFILE* openVirtual(SfVirtualIo* io, int mode, SfInfo* info, void* user) = 0;
    virtual int close(SNDFILE* file) = 0;
    virtual const char* strError(SNDFILE* file) = 0;
    virtual sf_count_t seek(SNDFILE* file, sf_count_t frames, int whence) = 0;
    virtual sf_count_t readFloatFrames(SNDFILE* file, float* buffer, sf_count_t frames) = 0;
    virtual bool isAvailable() = 0;
};

class LibsndFileLoaderImplementation final : public LibsndFileLoader {
public:
    explicit LibsndFileLoaderImplementation(std::string libraryName = kLibsndfileName);
    ~LibsndFileLoaderImplementation() override;
    LibsndFileLoaderImplementation(const LibsndFileLoaderImplementation&) = delete;
    LibsndFileLoaderImplementation& operator=(const LibsndFileLoaderImplementation&) = delete;

    SNDFILE* open(const char* path, int mode, SfInfo* info) override;
    SNDFILE* openVirtual(SfVirtualIo* io, int mode, SfInfo* info, void* user) override;
    int close(SNDFILE* file) override;
    const char* strError(SNDFILE* file) override;
    sf_count_t seek(SNDFILE* file, sf_count_t frames, int whence) override;
    sf_count_t readFloatFrames(SNDFILE* file, float* buffer, sf_count_t frames) override;
    bool isAvailable() override { return available_; }

    // Load attempts so far (tests: a missing library is tried again).
    int loadAttempts() const { return loadAttempts_; }
    bool loaded() const { return library_ != nullptr; }

private:
    void ensureLoaded();

    const std::string libraryName_;
    bool available_ = false;
    void* library_ = nullptr;
    int loadAttempts_ = 0;
    SNDFILE* (*sfOpen_)(const char*, int, SfInfo*) = nullptr;
    SNDFILE* (*sfOpenVirtual_)(SfVirtualIo*, int, SfInfo*, void*) = nullptr;
    int (*sfClose_)(SNDFILE*) = nullptr;
    const char* (*sfStrerror_)(SNDFILE*) = nullptr;
    sf_count_t (*sfSeek_)(SNDFILE*, sf_count_t, int) = nullptr;
    sf_count_t (*sfReadfFloat_)(SNDFILE*, float*, sf_count_t) = nullptr;
};

// The stdio callbacks libsndfile reads the handle's stream through.
sf_count_t sfVirtualGetFileLength(void* user);
sf_count_t sfVirtualSeek(sf_count_t offset, int whence, void* user);
sf_count_t sfVirtualRead(void* buffer, sf_count_t count, void* user);
sf_count_t sfVirtualWrite(const void* buffer, sf_count_t count, void* user);
sf_count_t sfVirtualTell(void* user);

// One sound file read through libsndfile. Used by one thread at a time.
class LibsndFileHandle {
public:
    explicit LibsndFileHandle(std::string libraryName = kLibsndfileName);
    explicit LibsndFileHandle(std::unique_ptr<LibsndFileLoader> loader);
    ~LibsndFileHandle();
    LibsndFileHandle(const LibsndFileHandle&) = delete;
    LibsndFileHandle& operator=(const LibsndFileHandle&) = delete;

    // Opens path: only a regular file, opened without blocking (a FIFO or a
    // device would hang the thread), then handed to libsndfile. False with
    // systemError set when the file itself fails, or with sndfile null when
    // the library is missing or refuses the file.
    bool open(const std::string& path);
    // True when nothing was open or libsndfile closed cleanly.
    bool close();
    bool isOpen() const { return sndfile != nullptr; }

    FILE* file = nullptr;
    SNDFILE* sndfile = nullptr;
    std::unique_ptr<LibsndFileLoader> loader;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t systemError = 0;
    SfVirtualIo virtualIo;
};

// The text for the handle's last failure: the system's text for
// systemError, else "Libsndfile not available", else libsndfile's. The
// buffer belongs to the calling thread and is valid until its next call.
const char* backupErrorText(const LibsndFileHandle& handle);

// "Not a regular file" style refusals use this errno-like code.
inline constexpr int32_t kNotARegularFile = -1;

} // namespace player
