// Base64::Decode on arbitrary text: never writes past its buffer, and what it decodes encodes back
// to a text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> bytes = Base64::Decode(text);
    if (bytes.size() != Base64::DecodedSize(text))
        std::abort();

    // Exactly sized buffer: heap-allocated so a write past its end is caught by the sanitizer.
    std::vector<char> exact(bytes.size());
    int n = Base64::Decode(text, exact.data(), exact.size());
    if (n != static_cast<int>(bytes.size()) || (n > 0 && std::memcmp(exact.data(), bytes.data(), bytes.size()) != 0))
        std::abort();
    if (!bytes.empty() && Base64::Decode(text, exact.data(), exact.size() - 1) != -1)
        std::abort();

    std::string again = Base64::Encode(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<unsigned>(bytes.size()));
    if (Base64::Decode(again) != bytes)
        std::abort();
    return 0;
}
