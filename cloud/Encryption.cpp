/*
 * Encrypts and decrypts byte ranges and text with one cipher and wraps keys and initialisation
 * vectors in small value types. The raw-pointer Encrypt and Decrypt do the cipher work; the typed
 * overloads, the Base64 text forms and the stored form prepare buffers and end up in them. The
 * stored form carries its vector in front of the ciphertext, so the key alone reads it back.
 * Cipher failures leave as exceptions, and the text forms decrypt into a buffer that wipes itself.
 */
#include "cloud/Encryption.h"

#include "foundation/Base64.h"
#include "foundation/LogSingleton.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Encryption {

namespace {

std::mutex initMutex;
bool initialised = false;

void PrintErrors()
{
    ERR_print_errors_cb(
        [](const char* line, std::size_t length, void* context) { return printErrorLog(line, length, context); },
        nullptr);
}

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A buffer that is wiped before it is released: it holds plain text.
struct SecretBuffer {
    explicit SecretBuffer(std::size_t n) : bytes(n, 0) {}
    ~SecretBuffer()
    {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
    // Keep the size fixed after construction: a vector that grows moves its contents and frees the
    // old storage without wiping it.
    std::vector<unsigned char> bytes;
};

} // namespace

Key256::Key256(const std::string& text)
{
    // A three-character text fills bytes 0 to 2 and the other 29 keep the zeros of the member's
    // initialiser; a 40-character text stops at index 31.
    for (std::size_t i = 0; i < keySize && i < text.size(); ++i) {
        bytes_[i] = static_cast<unsigned char>(text[i]);
    }
}

Key256 Key256::FromBytes(const unsigned char* bytes)
{
    Key256 k;
    std::memcpy(k.bytes_, bytes, keySize);
    return k;
}

Key256::~Key256()
{
    OPENSSL_cleanse(bytes_, sizeof bytes_);
}

Key256::Key256(const Key256& other)
{
    std::memcpy(bytes_, other.bytes_, keySize);
}

Key256& Key256::operator=(const Key256& other)
{
    std::memcpy(bytes_, other.bytes_, keySize);
    return *this;
}

InitializationVector::InitializationVector()
{
    InitializeOpenSSL();
    // CBC needs a vector that cannot be predicted. Carrying on with the zero-initialised bytes
    // would give equal plain texts equal ciphertexts under one key, so a failed generator throws.
    if (RAND_bytes(bytes_, static_cast<int>(ivSize)) != 1) {
        PrintErrors();
        throw std::runtime_error("Encryption failed: no random initialisation vector");
    }
}

InitializationVector::InitializationVector(const unsigned char* sixteenBytes)
{
    std::memcpy(bytes_, sixteenBytes, ivSize);
}

InitializationVector::InitializationVector(const std::string& base64)
{
    // This turns away wrong lengths before decoding; the check on the decoded bytes below is the
    // one that protects the 16-byte copy.
    if (Base64::DecodedSize(base64) != ivSize) {
        throw std::invalid_argument("Initialization vector: not 16 bytes");
    }
    const std::vector<unsigned char> bytes = Base64::Decode(base64);
    if (bytes.size() != ivSize) {
        throw std::invalid_argument("Initialization vector: not 16 bytes");
    }
    std::memcpy(bytes_, bytes.data(), ivSize);
}

std::string InitializationVector::ToBase64() const
{
    return Base64::Encode(reinterpret_cast<const char*>(bytes_), ivSize);
}

void InitializeOpenSSL()
{
    std::lock_guard<std::mutex> lock(initMutex);
    if (initialised) {
        return;
    }
    initialised = true;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int printErrorLog(const char* line, std::size_t length, void* /*context*/)
{
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    LogSingleton::instance().addFormat("OpenSSL: %s", text.c_str());
    return 0;
}

// The caller must pass a key of 32 bytes and a vector of 16, as neither is checked here. Padding
// adds 1 to 16 bytes: 15 bytes of input give 16, while 16 give 32.
int Encrypt(const unsigned char* in, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out)
{
    InitializeOpenSSL();
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) {
        PrintErrors();
        throw std::runtime_error("Encryption failed: Could not create context");
    }
    int written = 0;
    int last = 0;
    // The length test comes first so that a negative value does not reach the library, and the
    // final step writes right behind what the update wrote.
    if (length < 0 || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(context.get(), out, &written, in, length) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + written, &last) != 1) {
        PrintErrors();
        throw std::runtime_error("Encryption failed");
    }
    return written + last;
}

int Encrypt(const unsigned char* in, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out)
{
    return Encrypt(in, length, key.Bytes(), iv.Bytes(), out);
}

int Decrypt(const unsigned char* in, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* out)
{
    InitializeOpenSSL();
    // Only whole blocks can carry the padding; anything else is damaged or foreign.
    if (length <= 0 || length % static_cast<int>(blockSize) != 0) {
        throw std::runtime_error("Decryption failed");
    }
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) {
        PrintErrors();
        throw std::runtime_error("Decryption failed: Could not create context");
    }
    int written = 0;
    int last = 0;
    // Some bytes may already be in out when the padding check fails, so a caller has to discard
    // them on an exception; SecretBuffer wipes them for the text forms.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_DecryptUpdate(context.get(), out, &written, in, length) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + written, &last) != 1) {
        // A wrong key fails the padding check; that is no library fault worth a log line of its own.
        ERR_clear_error();
        throw std::runtime_error("Decryption failed");
    }
    // With 32 bytes in, the update yields 16 and holds back the last block; the final step strips
    // its padding and adds 0 to 15 more.
    return written + last;
}

int Decrypt(const unsigned char* in, int length, const Key256& key, const InitializationVector& iv,
            unsigned char* out)
{
    return Decrypt(in, length, key.Bytes(), iv.Bytes(), out);
}

std::string Encrypt(const std::string& plain, const Key256& key, const InitializationVector& iv)
{
    std::vector<unsigned char> out(plain.size() + blockSize);
    const int n = Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()), key,
                          iv, out.data());
    return Base64::Encode(reinterpret_cast<const char*>(out.data()), static_cast<unsigned>(n));
}

std::string Decrypt(const std::string& base64, const Key256& key, const InitializationVector& iv)
{
    const std::vector<unsigned char> in = Base64::Decode(base64);
    SecretBuffer out(in.size() + 1);
    const int n = Decrypt(in.data(), static_cast<int>(in.size()), key, iv, out.bytes.data());
    return std::string(reinterpret_cast<const char*>(out.bytes.data()), static_cast<std::size_t>(n));
}

std::string EncryptStored(const std::string& plain, const Key256& key)
{
    const InitializationVector iv;
    // Room for the vector and the padding. A plain text of 20 bytes reserves 52, of which 16 of
    // vector and 32 of ciphertext are encoded.
    std::vector<unsigned char> buffer(plain.size() + 2 * blockSize, 0);
    std::memcpy(buffer.data(), iv.Bytes(), ivSize);
    const int n = Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()), key,
                          iv, buffer.data() + ivSize);
    return Base64::Encode(reinterpret_cast<const char*>(buffer.data()), static_cast<unsigned>(ivSize + n));
}

std::string DecryptStored(const std::string& stored, const Key256& key)
{
    const std::vector<unsigned char> decoded = Base64::Decode(stored);
    // The size is compared before the subtraction, which would wrap for short input because the
    // types are unsigned. 48 bytes pass with two blocks of ciphertext; 40 leave 24 and are
    // refused.
    if (decoded.size() < ivSize + blockSize || (decoded.size() - ivSize) % blockSize != 0) {
        throw std::runtime_error("Decryption failed");
    }
    const InitializationVector iv(decoded.data());
    SecretBuffer out(decoded.size() - ivSize);
    const int n = Decrypt(decoded.data() + ivSize, static_cast<int>(decoded.size() - ivSize), key, iv,
                          out.bytes.data());
    // The string is an ordinary copy outside the wiped buffer, so its receiver has to wipe it.
    return std::string(reinterpret_cast<const char*>(out.bytes.data()), static_cast<std::size_t>(n));
}

} // namespace Encryption
