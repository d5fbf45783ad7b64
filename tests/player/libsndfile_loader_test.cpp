/*
 * Checks how libsndfile is loaded at run time and used on stdio streams. A library name that does
 * not exist plays the machine without libsndfile, while the WAV is read through the real library,
 * which these tests need to pass. The stream callbacks are also called directly, without the
 * library.
 */
#include "player/libsndfile_loader.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/platform/temp_dir.h"
#include "support/player/wav_file.h"

namespace {

using player::LibsndFileHandle;
using player::LibsndFileLoaderImplementation;

TEST(LibsndFileLoader, LoadsLazilyAndRetriesAMissingLibrary)
{
    // Building a loader loads nothing, and asking isAvailable() does not load either, so loaded()
    // is still false after it.
    LibsndFileLoaderImplementation fresh;
    EXPECT_FALSE(fresh.isAvailable());
    EXPECT_FALSE(fresh.loaded());

    LibsndFileLoaderImplementation missing("libsndfile-not-here.so.1");
    player::SfInfo info;
    // Each open without a loaded library tries the load again, so two calls make two attempts; a
    // failure is not remembered.
    EXPECT_EQ(missing.openVirtual(nullptr, player::kSfmRead, &info, nullptr), nullptr);
    EXPECT_EQ(missing.openVirtual(nullptr, player::kSfmRead, &info, nullptr), nullptr);
    EXPECT_EQ(missing.loadAttempts(), 2);
    EXPECT_FALSE(missing.isAvailable());
    // Never a call through a null entry point.
    EXPECT_EQ(missing.seek(nullptr, 0, SEEK_SET), -1);
    EXPECT_EQ(missing.readFloatFrames(nullptr, nullptr, 1), -1);
}

TEST(LibsndFileLoader, ReadsAWavThroughTheStdioCallbacks)
{
    testing_support::TempDir dir;
    const std::string path = dir.path() + "/mono.wav";
    const std::vector<float> samples = {0.5f, -0.25f, 0.125f};
    ASSERT_TRUE(playertest::writeFloatWav(path, samples, 1, 192000));
    LibsndFileHandle handle;
    ASSERT_TRUE(handle.open(path));
    EXPECT_EQ(handle.channels, 1);
    EXPECT_EQ(handle.sampleRate, 192000);
    float got[8] = {};
    // There is room for 8 frames but the file holds 3: the count returned is what was read, in
    // frames.
    EXPECT_EQ(handle.loader->readFloatFrames(handle.sndfile, got, 8), 3);
    EXPECT_EQ(got[1], -0.25f);
    EXPECT_EQ(handle.loader->seek(handle.sndfile, 0, SEEK_SET), 0);
    EXPECT_TRUE(handle.close());
    EXPECT_EQ(handle.channels, 0);
    EXPECT_TRUE(handle.close()); // nothing open: true, nothing called

    // Callbacks on the stream itself: length keeps the position; bad seeks fail.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Starting away from both ends shows that the length query puts the position back.
    std::fseek(f, 10, SEEK_SET);
    // 44 header bytes and 3 samples of 4 bytes, 56 in all.
    EXPECT_EQ(player::sfVirtualGetFileLength(f), 44 + 12);
    EXPECT_EQ(player::sfVirtualTell(f), 10);
    EXPECT_EQ(player::sfVirtualSeek(-1, SEEK_SET, f), -1);
    char buffer[64];
    EXPECT_EQ(player::sfVirtualSeek(50, SEEK_SET, f), 50);
    // From byte 50 of 56 only 6 are left; the next read, at the end, gives 0.
    EXPECT_EQ(player::sfVirtualRead(buffer, 64, f), 6);
    EXPECT_EQ(player::sfVirtualRead(buffer, 64, f), 0);
    std::fclose(f);
    EXPECT_EQ(player::sfVirtualGetFileLength(nullptr), 0);
    EXPECT_EQ(player::sfVirtualSeek(0, SEEK_SET, nullptr), -1);
    EXPECT_EQ(player::sfVirtualRead(buffer, 1, nullptr), 0);
    EXPECT_EQ(player::sfVirtualWrite(buffer, 1, nullptr), 0);
    EXPECT_EQ(player::sfVirtualTell(nullptr), 0);
}

TEST(LibsndFileLoader, ErrorTextsNameTheCauseAndNothingElse)
{
    testing_support::TempDir dir;
    const std::string notAudio = dir.path() + "/text.wav";
    {
        FILE* f = std::fopen(notAudio.c_str(), "wb");
        std::fputs("not audio at all", f);
        std::fclose(f);
    }
    LibsndFileHandle missingFile;
    EXPECT_FALSE(missingFile.open(dir.path() + "/absent.wav"));
    EXPECT_STREQ(player::backupErrorText(missingFile), "No such file or directory");

    LibsndFileHandle folder;
    EXPECT_FALSE(folder.open(dir.path()));
    EXPECT_STREQ(player::backupErrorText(folder), "Not a regular file");

    // The file exists and is a regular one, so only the library can be the cause here.
    LibsndFileHandle noLibrary("libsndfile-not-here.so.1");
    EXPECT_FALSE(noLibrary.open(notAudio));
    EXPECT_STREQ(player::backupErrorText(noLibrary), "Libsndfile not available");

    // The library itself refuses this content; the wording is its own, so the text is only checked
    // not to be empty.
    LibsndFileHandle refused;
    EXPECT_FALSE(refused.open(notAudio));
    EXPECT_NE(refused.file, nullptr); // the stream stays open until the next close
    EXPECT_GT(std::string(player::backupErrorText(refused)).size(), 0u);
    EXPECT_TRUE(refused.close());
}

} // namespace
