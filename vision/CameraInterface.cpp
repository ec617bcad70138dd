/*
 * Holds what the camera kinds share: the newest picture, its encoded text and the thread that
 * turns one into the other. SetImage stores a picture and raises newImage; CheckEncodeKVTImage,
 * run by the encoding thread or by a kind's own thread, takes that flag, encodes and raises
 * imageReady for the text lines. One lock guards the picture, both texts and the index, but it is
 * not held during the encoding itself.
 */
#include "vision/CameraInterface.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <vector>

#include <tinyxml2.h>

#include "foundation/LogSingleton.h"
#include "foundation/ThreadSetup.h"

namespace Camera {

const char* StatusWord(int status)
{
    switch (status) {
    case StatusInactive: return "INACTIVE";
    case StatusNotConnected: return "NOTCONNECTED";
    case StatusConnected: return "CONNECTED";
    default: return "ERROR";
    }
}

std::string toLower(const std::string& text)
{
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

bool ReadCameraFlag(const tinyxml2::XMLElement* element, const char* name, bool absent)
{
    const char* text = element != nullptr ? element->Attribute(name) : nullptr;
    if (text == nullptr) {
        return absent;
    }
    // Only a missing attribute gives the default: "TRUE" reads as true, while "1" or an empty text
    // reads as false even when absent is true.
    return toLower(text).find("true") != std::string::npos;
}

CameraInterface::CameraInterface(const std::string& type, const std::string& cameraName)
    : typeId(type), name(cameraName)
{
}

CameraInterface::~CameraInterface()
{
    // Joined before the lock is taken: the encoding thread needs the same lock and could otherwise
    // block the join for ever.
    StopEncoding();
    std::lock_guard<std::mutex> lock(imageLock);
    image.reset();
}

void CameraInterface::JoinThread(std::thread& thread)
{
    if (!thread.joinable()) {
        return;
    }
    // A std::thread that joins itself throws, so the calling thread is detached instead and runs
    // on by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    thread.join();
}

void CameraInterface::SetImage(std::shared_ptr<const Imaging::Image> picture)
{
    std::lock_guard<std::mutex> lock(imageLock);
    // Compares pointers, not contents, so handing over the held picture again causes no second
    // encoding.
    if (picture == image) {
        return;
    }
    image = std::move(picture);
    newImage.store(true);
}

std::shared_ptr<const Imaging::Image> CameraInterface::GetImage() const
{
    std::lock_guard<std::mutex> lock(imageLock);
    return image;
}

int CameraInterface::GetEncodedImage(std::ostream& out) const
{
    std::lock_guard<std::mutex> lock(imageLock);
    // The flag starts as false, which reads the still empty second text; the first encoding fills
    // the first text and flips the flag to it.
    const std::string& text = encodedTexts[currentText ? 0 : 1];
    out << text;
    return static_cast<int>(text.size());
}

void CameraInterface::EncodeKVTImage()
{
    // Encoded outside the lock on a reference of our own, so a newer picture may arrive meanwhile.
    std::shared_ptr<const Imaging::Image> picture = GetImage();
    if (!picture) {
        return;
    }
    std::vector<char> text;
    picture->EncodeKVT(text, true);
    // The vector ends with a zero byte for C readers; it never goes onto the wire.
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    if (text.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(imageLock);
    // Written into the text that is not current and only then made current, so readers always see a whole text.
    encodedTexts[currentText ? 1 : 0].assign(text.begin(), text.end());
    currentText = !currentText;
}

void CameraInterface::CheckEncodeKVTImage()
{
    // Cleared before the encoding, so a picture that arrives meanwhile raises the flag again and
    // is encoded on the next call.
    if (newImage.exchange(false)) {
        EncodeKVTImage();
        imageReady.store(true);
    }
}

void CameraInterface::StartEncoding()
{
    if (encodingThread.joinable()) {
        return;
    }
    // Set before the thread starts, so a StopEncoding right after is never lost.
    encodingRunning.store(true);
    encodingThread = std::thread([this] { EncodingThread(); });
}

void CameraInterface::StopEncoding()
{
    encodingRunning.store(false);
    JoinThread(encodingThread);
}

void CameraInterface::EncodingThread()
{
    ThreadSetup::Begin("cam-encode");
    try {
        while (encodingRunning.load()) {
            CheckEncodeKVTImage();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception& e) {
        LogSingleton::instance().addFormat("Camera '%s': encoding stopped: %s", name.c_str(), e.what());
    } catch (int code) {
        LogSingleton::instance().addFormat("Camera '%s': encoding stopped: error %d", name.c_str(), code);
    } catch (const char* text) {
        LogSingleton::instance().addFormat("Camera '%s': encoding stopped: %s", name.c_str(),
                                           text != nullptr ? text : "");
    }
    // The ended thread stays joinable, so StartEncoding starts no new one until StopEncoding has
    // joined it.
    encodingRunning.store(false);
}

} // namespace Camera
