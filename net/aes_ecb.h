#pragma once
// AES-128 decryption in ECB mode over whole 16-byte blocks, in place.
// Protected streams encrypt each block on its own, without IV or padding.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Networking {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kStreamKeySize = 16;

class AesEcbDecryptor {
public:
    AesEcbDecryptor();
    ~AesEcbDecryptor();
    AesEcbDecryptor(const AesEcbDecryptor&) = delete;
    AesEcbDecryptor& operator=(const AesEcbDecryptor&) = delete;

    // Keys the cipher with 16 bytes. False when the library refuses.
    bool setKey(const uint8_t (&key)[kStreamKeySize]);

    // Decrypts `blocks` whole blocks in place. Does nothing before a key is set.
    void decryptBlocks(uint8_t* data, size_t blocks);

private:
    struct Impl; // keeps the cryptography library's headers out of ours
    std::unique_ptr<Impl> impl_;
    bool keyed_ = false;
};

} // namespace Networking
