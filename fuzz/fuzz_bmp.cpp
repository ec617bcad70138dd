// Any bytes as a BMP file from a smart camera: the reader refuses or keeps within the data, and a
// picture it accepts encodes to texts whose decoded sizes match its pixel count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/LogSingleton.h"
#include "fuzz/FuzzKit.h"
#include "vision/Bitmap8BppIndexed.h"

namespace {

struct Fixture {
    Fixture() { LogSingleton::CreateInstance(FuzzKit::QuietLogOptions(clock)); }
    FuzzKit::InstantClock clock;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    // An exactly sized copy, so a read past the data is caught by the sanitizer.
    std::vector<unsigned char> bytes(data, data + size);
    try {
        Imaging::Bitmap8BppIndexed picture(bytes.data(), bytes.size());
        const std::size_t pixels = static_cast<std::size_t>(picture.GetWidth()) * picture.GetHeight();
        if (picture.pixels.size() != pixels || pixels > size) {
            std::abort();
        }
        std::vector<char> raw;
        picture.EncodeKVT(raw, false);
        if (raw.empty() || raw.back() != '\0' ||
            Base64::Decode(std::string(raw.begin(), raw.end() - 1)).size() != 13 + pixels) {
            std::abort();
        }
        std::vector<char> packed;
        picture.EncodeKVT(packed, true);
        if (packed.empty() || packed.back() != '\0') {
            std::abort();
        }
        std::vector<unsigned char> cloud;
        picture.EncodeCloud(cloud);
    } catch (const std::invalid_argument&) {
        // refused: the reader's texts
    }
    return 0;
}
