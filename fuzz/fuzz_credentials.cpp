// The stored cloud credentials of a project file: any text is refused with "Decryption failed" or read
// within its decoded bytes, and what is read back is what a stored form of it gives again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cloud/Encryption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Encryption::Key256 key("fuzzing key of the stored form");
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string plain;
    try {
        plain = Encryption::DecryptStored(text, key);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "Decryption failed")
            std::abort();
        return 0;
    }
    if (Encryption::DecryptStored(Encryption::EncryptStored(plain, key), key) != plain)
        std::abort();
    return 0;
}
