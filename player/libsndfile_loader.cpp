/*
 * Loads libsndfile at run time and reads one sound file through it. The handle opens the path
 * itself, checks it, wraps the descriptor in a stdio stream and gives libsndfile that stream with
 * a table of callbacks. Loader calls first go through ensureLoaded, so the library is loaded by
 * the first of them. Failures before libsndfile is reached are kept in systemError, which
 * backupErrorText consults before asking the library.
 */
#include "player/libsndfile_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace player {

LibsndFileLoaderImplementation::LibsndFileLoaderImplementation(std::string libraryName)
    : libraryName_(std::move(libraryName))
{
}

// The entry points die with the library, so sound files opened through this loader must be closed
// before it is destroyed.
LibsndFileLoaderImplementation::~LibsndFileLoaderImplementation()
{
    if (library_)
        dlclose(library_);
}

void LibsndFileLoaderImplementation::ensureLoaded()
{
    if (library_)
        return; // one load per loader, whether it made the loader available or not
    // Reached again after a failed dlopen, because library_ is then still null.
    ++loadAttempts_;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
    // library's symbols from serving libraries loaded afterwards.
    library_ = dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        available_ = false;
        return;
    }
    auto symbol = [this](const char* name) { return dlsym(library_, name); };
    sfOpen_ = reinterpret_cast<decltype(sfOpen_)>(symbol("sf_open"));
    sfOpenVirtual_ = reinterpret_cast<decltype(sfOpenVirtual_)>(symbol("sf_open_virtual"));
    sfClose_ = reinterpret_cast<decltype(sfClose_)>(symbol("sf_close"));
    sfStrerror_ = reinterpret_cast<decltype(sfStrerror_)>(symbol("sf_strerror"));
    sfSeek_ = reinterpret_cast<decltype(sfSeek_)>(symbol("sf_seek"));
    sfReadfFloat_ = reinterpret_cast<decltype(sfReadfFloat_)>(symbol("sf_readf_float"));
    // sf_open is left out because only open() uses it and tests it there; the handle works through
    // sf_open_virtual.
    available_ = sfOpenVirtual_ && sfClose_ && sfStrerror_ && sfSeek_ && sfReadfFloat_;
}

SNDFILE* LibsndFileLoaderImplementation::open(const char* path, int mode, SfInfo* info)
{
    ensureLoaded();
    if (!isAvailable() || !sfOpen_)
        return nullptr;
    return sfOpen_(path, mode, info);
}

SNDFILE* LibsndFileLoaderImplementation::openVirtual(SfVirtualIo* io, int mode, SfInfo* info, void* user)
{
    ensureLoaded();
    if (!isAvailable())
        return nullptr;
    return sfOpenVirtual_(io, mode, info, user);
}

// The four below are called only while available; without the library they
// fail instead of calling through a null pointer.
int LibsndFileLoaderImplementation::close(SNDFILE* file)
{
    ensureLoaded();
    return available_ ? sfClose_(file) : -1;
}

const char* LibsndFileLoaderImplementation::strError(SNDFILE* file)
{
    ensureLoaded();
    return available_ ? sfStrerror_(file) : "Libsndfile not available";
}

sf_count_t LibsndFileLoaderImplementation::seek(SNDFILE* file, sf_count_t frames, int whence)
{
    ensureLoaded();
    return available_ ? sfSeek_(file, frames, whence) : -1;
}

sf_count_t LibsndFileLoaderImplementation::readFloatFrames(SNDFILE* file, float* buffer, sf_count_t frames)
{
    ensureLoaded();
    return available_ ? sfReadfFloat_(file, buffer, frames) : -1;
}

// Measures by seeking to the end, then puts the position back, since libsndfile goes on reading
// from where it was.
sf_count_t sfVirtualGetFileLength(void* user)
{
    if (!user)
        return 0;
    FILE* f = static_cast<FILE*>(user);
    const off_t position = ftello(f);
    fseeko(f, 0, SEEK_END);
    const off_t length = ftello(f);
    fseeko(f, position, SEEK_SET);
    return length;
}

sf_count_t sfVirtualSeek(sf_count_t offset, int whence, void* user)
{
    if (!user)
        return -1;
    FILE* f = static_cast<FILE*>(user);
    if (fseeko(f, static_cast<off_t>(offset), whence) != 0)
        return -1;
    // fseeko only reports success, while libsndfile expects the new position.
    return ftello(f);
}

sf_count_t sfVirtualRead(void* buffer, sf_count_t count, void* user)
{
    // A negative count would turn into a huge size_t, so it is refused before the cast.
    if (!user || count <= 0)
        return 0;
    // With an item size of 1, fread's result is a byte count; at the end of the file it is shorter
    // than asked.
    return static_cast<sf_count_t>(fread(buffer, 1, static_cast<size_t>(count), static_cast<FILE*>(user)));
}

sf_count_t sfVirtualWrite(const void* buffer, sf_count_t count, void* user)
{
    if (!user || count <= 0)
        return 0;
    return static_cast<sf_count_t>(fwrite(buffer, 1, static_cast<size_t>(count), static_cast<FILE*>(user)));
}

sf_count_t sfVirtualTell(void* user)
{
    if (!user)
        return 0;
    return ftello(static_cast<FILE*>(user));
}

LibsndFileHandle::LibsndFileHandle(std::string libraryName)
    : LibsndFileHandle(std::make_unique<LibsndFileLoaderImplementation>(std::move(libraryName)))
{
}

// The table is filled by position, so the callbacks must keep the field order of SfVirtualIo.
LibsndFileHandle::LibsndFileHandle(std::unique_ptr<LibsndFileLoader> l)
    : loader(std::move(l)),
      virtualIo{sfVirtualGetFileLength, sfVirtualSeek, sfVirtualRead, sfVirtualWrite, sfVirtualTell}
{
}

LibsndFileHandle::~LibsndFileHandle()
{
    // Runs before the members are destroyed, so the loader is still there to close the sound file.
    close();
}

bool LibsndFileHandle::open(const std::string& path)
{
    if (file)
        close();
    // Non-blocking, so a FIFO without a writer or a device cannot hang the
    // thread in open; only a regular file is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Zero in systemError means no system failure, so a failure without an errno is stored as
        // EIO.
        systemError = errno != 0 ? errno : EIO;
        return false;
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answer holds for the very file that will
    // be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        systemError = kNotARegularFile;
        return false;
    }
    // Non-blocking mode was needed for the open alone; the mask clears that flag and keeps the
    // others.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file = fdopen(fd, "rb");
    if (!file) {
        // Saved before the close below, which may change errno. The descriptor is closed by hand
        // because the stream takes it over only when fdopen succeeds.
        systemError = errno != 0 ? errno : EIO;
        ::close(fd);
        return false;
    }
    systemError = 0;
    SfInfo info;
    // If this returns null the stream stays open until the next open(), close() or the destructor;
    // isOpen() is already false.
    sndfile = loader->openVirtual(&virtualIo, kSfmRead, &info, file);
    channels = info.channels;
    sampleRate = info.samplerate;
    return sndfile != nullptr;
}

bool LibsndFileHandle::close()
{
    int result = 0;
    // The sound file goes first, as libsndfile may still use the stream while closing. systemError
    // is left as it is, so the reason of a failed open outlives a close.
    if (sndfile) {
        result = loader->close(sndfile);
        sndfile = nullptr;
    }
    if (file) {
        fclose(file);
        file = nullptr;
    }
    channels = 0;
    sampleRate = 0;
    return result == 0;
}

const char* backupErrorText(const LibsndFileHandle& handle)
{
    thread_local char text[256];
    if (handle.systemError != 0) {
        if (handle.systemError == kNotARegularFile) {
            std::strcpy(text, "Not a regular file");
            return text;
        }
        // A fresh text every time: never the reason of an earlier failure.
        text[0] = '\0';
        const char* message = strerror_r(handle.systemError, text, sizeof text);
        // The GNU strerror_r may return a string of its own and leave the buffer unused; that one
        // is copied in. strncpy adds no terminator when it fills the space, hence the explicit
        // one.
        if (message != text) {
            std::strncpy(text, message ? message : "", sizeof text - 1);
            text[sizeof text - 1] = '\0';
        }
        // Strips line ends from the back, so a text ending in "\r\n" loses both characters.
        size_t n = std::strlen(text);
        while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
            text[--n] = '\0';
        return text;
    }
    if (!handle.loader->isAvailable())
        return "Libsndfile not available";
    // After a refused open sndfile is null, and for null libsndfile gives the error of the latest
    // failed open.
    const char* message = handle.loader->strError(handle.sndfile);
    return message ? message : "";
}

} // namespace player
