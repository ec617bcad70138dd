// Any bytes from a smart-camera sensor: cut into reads of sizes the first byte chooses, assembled by
// both kinds' assemblers, each frame read and its picture decoded; every message also goes through
// the camera plug-in's reader. Frames stay within the buffer, pictures within their frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/LogSingleton.h"
#include "fuzz/FuzzKit.h"
#include "vision/Bitmap8BppIndexed.h"
#include "vision/PluginCameraIFMO2D.h"
#include "vision/SmartCameraFrame.h"

namespace {

struct Fixture {
    Fixture() { LogSingleton::CreateInstance(FuzzKit::QuietLogOptions(clock)); }
    FuzzKit::InstantClock clock;
};

void OnFrame(const unsigned char* frame, std::size_t length)
{
    if (length > Camera::SmartCameraFrameAssembler::bufferSize) {
        std::abort();
    }
    // An exactly sized copy, so a read past the frame is caught by the sanitizer.
    const std::vector<unsigned char> bytes(frame, frame + length);
    const Camera::SmartCameraFrame read = Camera::ReadSmartCameraFrame(bytes.data(), bytes.size());
    if (read.pictureValid) {
        if (read.pictureOffset > length || read.pictureLength > length - read.pictureOffset) {
            std::abort();
        }
        try {
            Imaging::Bitmap8BppIndexed picture(bytes.data() + read.pictureOffset, read.pictureLength);
        } catch (const std::invalid_argument&) {
            // refused: the reader's texts
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    static PluginFramework::CameraIFMO2D plugin;
    if (size == 0) {
        return 0;
    }
    // Reads of 1 to 256 bytes, or of the client's full read size.
    const std::size_t piece = data[0] == 0 ? Camera::SmartCameraFrameAssembler::chunkSize : data[0];
    const std::vector<unsigned char> stream(data + 1, data + size);
    for (bool fullIsError : {false, true}) {
        Camera::SmartCameraFrameAssembler assembler(fullIsError);
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            const std::vector<unsigned char> chunk(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                   stream.begin() + static_cast<std::ptrdiff_t>(at + n));
            try {
                assembler.Add(chunk.data(), chunk.size(), OnFrame);
            } catch (const std::length_error&) {
                // the pushing kind's full buffer: it reconnects
            }
            if (assembler.Fill() > Camera::SmartCameraFrameAssembler::bufferSize) {
                std::abort();
            }
        }
    }
    for (std::size_t at = 0; at < stream.size(); at += PluginFramework::CameraIFMO2D::messageSize) {
        const std::size_t n = std::min(PluginFramework::CameraIFMO2D::messageSize, stream.size() - at);
        const int result = plugin.ParseMessage(std::string(reinterpret_cast<const char*>(stream.data() + at), n));
        if (result != 0 && result != -1 && result != -2) {
            std::abort();
        }
    }
    return 0;
}
