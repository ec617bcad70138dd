// AES-256-CBC over OpenSSL's EVP interface, and the stored form of the cloud credentials (Base64 of IV and ciphertext).
#pragma once

#include <cstddef>
#include <string>

namespace Encryption {

static constexpr std::size_t keySize = 32;
static constexpr std::size_t ivSize = 16;
static constexpr std::size_t blockSize = 16;

class Key256 {
public:
    // The first 32 characters of the text, padded with zero bytes.
    explicit Key256(const std::string& text);
    // Exactly 32 raw bytes.
    static Key256 FromBytes(const unsigned char* bytes);
    const unsigned char* Bytes() const { return bytes_; }
    ~Key256();
    Key256(const Key256& other);
    Key256& operator=(const Key256& other);

private:
    Key256() = default;
    unsigned char bytes_[keySize] = {};
};

class InitializationVector {
public:
    // A fresh vector from the cryptographic generator; throws std::runtime_error when it fails.
    InitializationVector();
    explicit InitializationVector(const unsigned char* sixteenBytes);
    // The Base64 text of exactly 16 bytes; anything else throws std::invalid_argument.
    explicit InitializationVector(const std::string& base64);
    std::string ToBase64() const;
    const unsigned char* Bytes() const { return bytes_; }

private:
    unsigned char bytes_[ivSize] = {};
};

void InitializeOpenSSL();
// Logs one line of the library's error queue as "OpenSSL: %s"; returns 0.
int printErrorLog(const char* line, std::size_t length, void* context);

// Returns the ciphertext length; out has room for length + 16 bytes. Throws std::runtime_error.
int Encrypt(const unsigned char* in, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out);
int Encrypt(const unsigned char* in, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out);
// Returns the plain-text length; out has room for length bytes. Input that is not a whole, non-zero
// number of blocks is refused with "Decryption failed" before the cipher sees it.
int Decrypt(const unsigned char* in, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out);
int Decrypt(const unsigned char* in, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out);

// Text forms: Base64 of the ciphertext alone (the IV travels separately).
std::string Encrypt(const std::string& plain, const Key256& key, const InitializationVector& iv);
std::string Decrypt(const std::string& base64, const Key256& key, const InitializationVector& iv);

// The stored form: Base64 of a fresh IV followed by the ciphertext of plain.
std::string EncryptStored(const std::string& plain, const Key256& key);
// Refuses (std::runtime_error "Decryption failed") texts that decode to less than IV plus one block,
// or whose ciphertext is not a whole number of blocks.
std::string DecryptStored(const std::string& stored, const Key256& key);

} // namespace Encryption
