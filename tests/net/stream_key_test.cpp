/*
 * Exercises the stream key functions: turning text into a key and back, deriving a key from a
 * password, and handing a derived key to the running configuration. The conversion and derivation
 * tests call the plain functions on local StreamKey objects after starting sodium. The tests of
 * deriveStreamKey go through a TestInstance, since its results land in the config as well as in
 * the caller's string. Two tests run their body in a child process, one because it ends the
 * process, the other because it caps the address space.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <ostream>

#include "net/stream_key.h"
#include "net/stream_key_actions.h"
#include "net/stream_protector.h"
#include "support/net/test_instance.h"

namespace {

struct KeyTextCase {
    const char* text;
    bool valid;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeyTextCase. It makes a failing row show its text and expectation.
void PrintTo(const KeyTextCase& c, std::ostream* os) { *os << "\"" << c.text << "\" " << (c.valid ? "valid" : "invalid"); }

class KeyTexts : public ::testing::TestWithParam<KeyTextCase> {};

TEST_P(KeyTexts, OnlyThirtyTwoHexDigitsDecode)
{
    // Every row runs as a test of its own and may be filtered to run alone, so none can rely on
    // another having started sodium.
    Networking::startSodiumOrExit(nullptr);
    Networking::StreamKey key;
    EXPECT_EQ(Networking::decodeKeyText(GetParam().text, key), GetParam().valid) << GetParam().text;
}

// The 31 and 33 digit rows pin the length from both sides. The row with the space holds 32 hex
// digits in 33 characters, so a decoder that skipped separators would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyTexts,
    ::testing::Values(KeyTextCase{"000102030405060708090a0b0c0d0e0f", true},
                      KeyTextCase{"000102030405060708090A0B0C0D0E0F", true},
                      KeyTextCase{"000102030405060708090a0b0c0d0e0", false},   // 31 digits
                      KeyTextCase{"000102030405060708090a0b0c0d0e0f0", false}, // 33 digits
                      KeyTextCase{"000102030405060708090a0b0c0d0e0g", false},  // not hex
                      KeyTextCase{"00 0102030405060708090a0b0c0d0e0f", false},
                      KeyTextCase{"", false}));

TEST(StreamKey, TextRoundTripIsLowerCase)
{
    Networking::startSodiumOrExit(nullptr);
    Networking::StreamKey key;
    ASSERT_TRUE(Networking::decodeKeyText("A0B1C2D3E4F5061728394A5B6C7D8E9F", key));
    // Upper-case input comes back in lower case, so keys compared as text, as the tests below do,
    // have one spelling.
    EXPECT_EQ(Networking::keyToText(key), "a0b1c2d3e4f5061728394a5b6c7d8e9f");
}

TEST(StreamKey, SaltIsTheDocumentedConstant)
{
    // The length is passed explicitly, so the comparison needs no terminating zero after the 16
    // salt bytes. A different salt would give different keys for the same passwords.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Networking::kStreamKeySalt), 16), "quillmux-key-v1!");
}

TEST(StreamKey, Argon2iDerivationIsDeterministicAndMatchesTheRecordedVector)
{
    Networking::startSodiumOrExit(nullptr);
    Networking::StreamKey first;
    Networking::StreamKey second;
    Networking::StreamKey other;
    ASSERT_TRUE(Networking::deriveKeyFromPassword("transmitter site 7", first));
    ASSERT_TRUE(Networking::deriveKeyFromPassword("transmitter site 7", second));
    ASSERT_TRUE(Networking::deriveKeyFromPassword("transmitter site 8", other));
    EXPECT_EQ(Networking::keyToText(first), Networking::keyToText(second));
    // Equal results for equal passwords would also come from a derivation that ignored its input;
    // a password differing only in its last character rules that out.
    EXPECT_NE(Networking::keyToText(first), Networking::keyToText(other));
    // Argon2i v1.3, 4 passes, 32 MiB, salt "quillmux-key-v1!": the value an
    // encoder must arrive at for this password.
    EXPECT_EQ(Networking::keyToText(first), "9d8a969833b927cb9cbd145cd7df78c2");
}

TEST(StreamKeyDeathTest, SodiumThatCannotStartEndsTheProgram)
{
    // The lambda replaces the initialiser and returns -1, the value sodium_init gives on failure.
    // The expected text is matched against the child's stderr.
    EXPECT_EXIT(Networking::startSodiumOrExit(nullptr, [] { return -1; }), ::testing::ExitedWithCode(1),
                "Failed to initialize sodium - cannot proceed!");
}

// The child reports through its exit code: 0 when all four checks hold, 1 when one does not, 2
// when the first log line never arrives. The status text is compared from its character 20 on.
TEST(StreamKeyDeathTest, DerivationWithoutItsMemoryIsReportedAndStoresNothing)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit leaves";
#endif
    // In a child process: with the address space capped just above what is
    // in use, the 32 MiB the derivation needs cannot be had.
    EXPECT_EXIT(
        {
            nettest::TestInstance instance;
            Networking::startSodiumOrExit(nullptr);
            // The logger's thread makes a heap of its own at its first line,
            // reserving and trimming tens of MiB: made now, not while the
            // address space is measured (the cap would leave room for the
            // derivation) nor after it is capped.
            instance.config().logger().log(QuillLogger::kInfo, "Capping the address space");
            if (!instance.log().waitFor("Capping the address space"))
                std::_Exit(2);
            long pages = 0;
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                // The first field of statm is the total virtual size in pages. With 50,000 pages
                // of 4096 bytes the cap becomes 204,800,000 + 8,388,608 = 213,188,608 bytes: 8 MiB
                // of room, too little for 32 MiB.
                if (std::fscanf(statm, "%ld", &pages) != 1)
                    pages = 0;
                std::fclose(statm);
            }
            rlimit limit{};
            ::getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (8 << 20);
            ::setrlimit(RLIMIT_AS, &limit);
            std::string keyText;
            const bool derived = Networking::deriveStreamKey("transmitter site 7", instance.config(), keyText);
            const StatusMessage message = instance.config().statusMessages.slot(0);
            const bool statusRight = message.type == kStatusError
                && std::string(message.text).substr(20) == "Failed to derive key from password";
            bool logRight = false;
            for (const auto& line : instance.flushedLog().lines())
                logRight |= line.text == "Failed to derive key from password" && line.level == QuillLogger::kError;
            const bool nothingStored = keyText.empty() && instance.config().nextStreamKey.get().empty();
            std::_Exit(!derived && statusRight && logRight && nothingStored ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StreamKey, DerivedKeyTakesEffectInARunningDecryptor)
{
    nettest::TestInstance instance;
    instance.config().streamProtectionActive = true;
    Networking::StreamDecryptor decryptor(instance.configPtr());
    // Taken before the derivation, because the check below only asks whether the generation
    // changed, not by how much.
    const uint64_t before = Networking::streamKeyGeneration(instance.config());
    std::string keyText;
    ASSERT_TRUE(Networking::deriveStreamKey("pw", instance.config(), keyText));
    EXPECT_NE(Networking::streamKeyGeneration(instance.config()), before);
    EXPECT_EQ(instance.config().nextStreamKey.get(), keyText);
}

} // namespace
