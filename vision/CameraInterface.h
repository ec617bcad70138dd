// The abstract camera: its configuration, its latest target, its newest picture and that picture's text form.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "foundation/Vector3.h"
#include "vision/Image.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Camera {

// An angle in degrees brought back into -180..180 by one turn at the most.
template <typename T>
T IntoHalfTurn(T angle)
{
    if (angle > T(180)) {
        angle -= T(360);
    }
    if (angle < T(-180)) {
        angle += T(360);
    }
    return angle;
}

// A camera's state, as GetStatus reports it.
enum CameraStatus : int {
    StatusInactive = 0,      // not active
    StatusNotConnected = 1,  // active, not connected (or no data within the kind's time-out)
    StatusConnected = 2,     // connected
};

// "INACTIVE", "NOTCONNECTED", "CONNECTED"; any other value "ERROR".
const char* StatusWord(int status);

// A copy with every byte passed through tolower.
std::string toLower(const std::string& text);

// The project's boolean camera attributes: true when the lower-cased text contains "true".
bool ReadCameraFlag(const tinyxml2::XMLElement* element, const char* name, bool absent);

class CameraInterface {
public:
    CameraInterface(const std::string& typeId, const std::string& name);
    CameraInterface(const CameraInterface&) = delete;
    CameraInterface& operator=(const CameraInterface&) = delete;

    // ---- virtual operations, in the order every camera kind follows ----
    // Stops the encoding thread and releases the picture; each kind first stops its own thread.
    virtual ~CameraInterface();
    // Starts the kind's threads if the camera is active and not yet running.
    virtual void Start() = 0;
    // Ends the kind's threads and waits for them.
    virtual void Stop() = 0;
    // The latest target: position in mm in the base frame, angles A, B, C in degrees within
    // -180..180, the recognised model's class. False without a valid result.
    virtual bool GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& modelClass) const = 0;
    // Takes the kind's settings from its "HwCamera" element; true means the element is unusable.
    virtual bool Read(const tinyxml2::XMLElement* element) = 0;
    // A new "HwCamera" element of the document (not yet inserted) with "Type", "Name" and the kind's attributes.
    virtual tinyxml2::XMLElement* Write(tinyxml2::XMLDocument* document) const = 0;
    // "CONFIG Camera <count> <type> <name>" and the kind's further fields.
    virtual std::string GetKVTConfigString(int count) const = 0;
    virtual int GetStatus() const = 0;

    // ---- the newest picture ----
    // Makes picture the newest one unless it is the one already held (an empty pointer empties it).
    void SetImage(std::shared_ptr<const Imaging::Image> picture);
    // A reference to the newest picture, taken under the camera's lock.
    std::shared_ptr<const Imaging::Image> GetImage() const;
    // Appends the current encoded picture text; its length, 0 before the first encoded picture.
    int GetEncodedImage(std::ostream& out) const;
    void StartEncoding();
    void StopEncoding();
    // Encodes the newest picture into the text that is not current, then makes that one current.
    void EncodeKVTImage();
    // EncodeKVTImage when a new picture is pending, then marks the picture ready for a line.
    void CheckEncodeKVTImage();

    // ---- configuration; set before the camera is added, read by the manager ----
    const std::string typeId;
    std::string name;
    std::string description;
    bool active = false;
    bool imageEnabled = false;

    // ---- hand-over to the text lines ----
    std::atomic<bool> newResult{false};
    std::atomic<bool> imageReady{false};
    // Guarded by the camera manager's lock.
    std::int32_t lastResultLineTime = 0;  // seconds of the real-time clock
    std::int32_t lastImageLineTime = 0;   // milliseconds of the real-time clock, wrapping at 32 bits

protected:
    // Joins thread unless it is the calling thread itself (a camera never waits for itself).
    static void JoinThread(std::thread& thread);

private:
    void EncodingThread();

    mutable std::mutex imageLock;  // the picture, the two texts and the current index
    std::shared_ptr<const Imaging::Image> image;
    std::thread encodingThread;
    std::atomic<bool> encodingRunning{false};
    std::atomic<bool> newImage{false};
    std::string encodedTexts[2];
    bool currentText = false;  // false selects the second text, true the first
};

} // namespace Camera
