/*
 * Wraps Crypto++ AES in ECB mode; decryptBlocks() leaves the data as it is until setKey() has
 * succeeded.
 */
#include "net/aes_ecb.h"

#include <exception>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

namespace Networking {

struct AesEcbDecryptor::Impl {
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption decryption;
};

AesEcbDecryptor::AesEcbDecryptor() : impl_(std::make_unique<Impl>()) {}

AesEcbDecryptor::~AesEcbDecryptor() = default;

bool AesEcbDecryptor::setKey(const uint8_t (&key)[kStreamKeySize])
{
    try {
        impl_->decryption.SetKey(key, kStreamKeySize);
        keyed_ = true;
    } catch (const std::exception&) {
        // A refused key also ends the use of an earlier one.
        keyed_ = false;
    }
    return keyed_;
}

void AesEcbDecryptor::decryptBlocks(uint8_t* data, size_t blocks)
{
    if (!keyed_ || blocks == 0)
        return;
    // Input and output are the same buffer; 3 blocks cover 48 bytes.
    impl_->decryption.ProcessData(data, data, blocks * kAesBlockSize);
}

} // namespace Networking
