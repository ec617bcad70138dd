// The device steps of the USB camera: open, initialise, negotiate, buffers, capture, close.
#include "vision/CameraUSB.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include <linux/videodev2.h>

#include "foundation/LogSingleton.h"
#include "vision/ImageRGB24.h"
#include "vision/ImageYUV.h"

namespace Camera {

namespace {

// Reads errno as the failed call left it, so it has to run before another library call can
// overwrite the value.
std::string Reason()
{
    return std::strerror(errno);
}

// Returns the exception for the caller to throw. The errno text is put straight behind the given
// text, which is why the callers end theirs with a colon and a space.
std::runtime_error Failure(const std::string& text)
{
    return std::runtime_error(text + Reason());
}

} // namespace

// Reads the pix member of the format's union, so the format must be of a type that uses it, as
// V4L2_BUF_TYPE_VIDEO_CAPTURE does.
std::string VideoFormatToString(const v4l2_format& format)
{
    const v4l2_pix_format& p = format.fmt.pix;
    return "size= " + std::to_string(p.width) + "x" + std::to_string(p.height) +
           ", pixel format= " + FourCCToString(p.pixelformat) + ", field order= " + std::to_string(p.field) +
           ", bytes per line= " + std::to_string(p.bytesperline);
}

// PixelUnknown makes NegotiateVideoFormats give up, and makes ProcessImage log an error instead of
// setting a picture.
CameraUSB::PixelFormat CameraUSB::TranslatePixelFormat(std::uint32_t code)
{
    if (code == V4L2_PIX_FMT_RGB24) {
        return PixelRGB24;
    }
    if (code == V4L2_PIX_FMT_YUYV) {
        return PixelYUYV;
    }
    return PixelUnknown;
}

// Numerator over denominator is the seconds a frame takes: 1/1 gives 1000, and 1/30 gives 33
// because the division drops the fraction. A zero denominator gives 0. The numerator is widened
// first, since its product with 1000 may not fit 32 bits.
long long CameraUSB::FrameIntervalMs() const
{
    return frameIntervalDenominator == 0
               ? 0
               : static_cast<long long>(frameIntervalNumerator) * 1000 /
                     static_cast<long long>(frameIntervalDenominator);
}

// Returns no result: a step that fails logs its reason and leaves the device closed, so IsOpen()
// tells afterwards whether connecting worked. InitDevice can be called unconditionally because it
// returns at once without a descriptor.
void CameraUSB::Connect(bool quiet)
{
    LogSingleton::instance().add("Camera USB '" + name + "' connecting to '" + devicePath + "'");
    // The first frame interval counts from here, so with the default interval ProcessImage drops
    // whatever arrives in the first second after connecting.
    lastFrameTime = clock_->MonotonicNow();
    OpenDevice();
    InitDevice(quiet);
}

void CameraUSB::OpenDevice()
{
    LogSingleton& log = LogSingleton::instance();
    // A descriptor still held would be lost when fd_ is overwritten below. This also leaves fd_ at
    // -1 for each early return that follows.
    CloseDevice();
    if (devicePath.empty()) {
        log.addError("Camera USB '" + name + "': Invalid device file name");
        return;
    }
    bool isCharDevice = false;
    if (device_->Stat(devicePath, &isCharDevice) != 0) {
        log.addError("Camera USB '" + name + "': Could not identify device file: " + Reason());
        return;
    }
    if (!isCharDevice) {
        log.addError("Camera USB '" + name + "': File is no device");
        return;
    }
    const int fd = device_->Open(devicePath);
    if (fd < 0) {
        log.addError("Camera USB '" + name + "': Could not open device file: " + Reason());
        return;
    }
    fd_.store(fd);
}

// Leaves fd_ at -1, which is how a failed initialisation shows to the caller, as InitDevice
// returns nothing.
void CameraUSB::FailInit(const std::string& line)
{
    LogSingleton::instance().addError("Camera USB '" + name + "': " + line);
    // Buffers mapped before the failure go with the device.
    if (!buffers.empty()) {
        // Has to come before CloseDevice: UninitDevice does nothing once the descriptor is gone,
        // and the mappings would stay.
        UninitDevice();
    }
    CloseDevice();
}

// The order matters: the access method decides which buffers are made, and the read buffer's size
// follows from the negotiated format, so buffers come last. With quiet set the details are not
// logged, but errors and the final success line still are.
void CameraUSB::InitDevice(bool quiet)
{
    if (!IsOpen()) {
        return;
    }
    LogSingleton& log = LogSingleton::instance();
    const int fd = fd_.load();
    try {
        v4l2_capability capability;
        // The ioctl structures are zeroed before use because V4L2 expects reserved fields to be
        // zero.
        std::memset(&capability, 0, sizeof capability);
        if (xioctl(*device_, fd, VIDIOC_QUERYCAP, &capability) == -1) {
            FailInit("Could not query capabilities: " + Reason());
            return;
        }
        if (!quiet) {
            // The precisions in the format match the fixed sizes of the driver's text fields, so
            // printing cannot run past a field without a terminator. The version is packed a byte
            // a part: 0x050F20 prints as 5.15.32. A very long camera name cuts the line short at
            // the buffer's end.
            char line[512];
            std::snprintf(line, sizeof line,
                          "Camera USB '%s': Driver: \"%.16s\" Card: \"%.32s\" Bus: \"%.32s\" Version: \"%u.%u.%u\" "
                          "Capabilities: \"%08x\"",
                          name.c_str(), reinterpret_cast<const char*>(capability.driver),
                          reinterpret_cast<const char*>(capability.card),
                          reinterpret_cast<const char*>(capability.bus_info), (capability.version >> 16) & 0xFF,
                          (capability.version >> 8) & 0xFF, capability.version & 0xFF, capability.capabilities);
            log.add(line);
        }
        if ((capability.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0) {
            FailInit("Is no video capture device");
            return;
        }
        // Streaming wins when a device offers both methods. StartCapturing and CaptureFrame branch
        // on the same ioMethod, so it must not change while the device is open.
        if ((capability.capabilities & V4L2_CAP_STREAMING) != 0) {
            ioMethod = IoMmap;
            if (!quiet) {
                log.add("Camera USB '" + name + "': Supports streaming, using method Memory Map");
            }
        } else if ((capability.capabilities & V4L2_CAP_READWRITE) != 0) {
            ioMethod = IoRead;
            if (!quiet) {
                log.add("Camera USB '" + name + "': Supports readwrite, using method read");
            }
        } else {
            FailInit("Could not find supported access method");
            return;
        }

        // Cropping back to the device's default; a device without cropping is fine as it is.
        v4l2_cropcap cropcap;
        std::memset(&cropcap, 0, sizeof cropcap);
        cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(*device_, fd, VIDIOC_CROPCAP, &cropcap) == 0) {
            v4l2_crop crop;
            std::memset(&crop, 0, sizeof crop);
            crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            crop.c = cropcap.defrect;
            // The result is left unchecked, because a driver may report its crop limits and still
            // not allow them to be set.
            xioctl(*device_, fd, VIDIOC_S_CROP, &crop);
        }

        // The negotiation has logged its own reason and no buffer has been mapped in this run yet,
        // so closing is enough here.
        if (!NegotiateVideoFormats(quiet)) {
            CloseDevice();
            return;
        }

        v4l2_streamparm parameters;
        std::memset(&parameters, 0, sizeof parameters);
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(*device_, fd, VIDIOC_G_PARM, &parameters) == -1) {
            FailInit("Could not get streaming parameters: " + Reason());
            return;
        }
        // A driver without this capability keeps its own rate, and then ProcessImage alone holds
        // the pictures to the frame interval.
        if ((parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0) {
            parameters.parm.capture.timeperframe.numerator = frameIntervalNumerator;
            parameters.parm.capture.timeperframe.denominator = frameIntervalDenominator;
            if (xioctl(*device_, fd, VIDIOC_S_PARM, &parameters) == -1) {
                FailInit("Could not set streaming parameters: " + Reason());
                return;
            }
            // The driver may replace the wanted interval by one it supports; reading it back makes
            // the log line below show the real one.
            if (xioctl(*device_, fd, VIDIOC_G_PARM, &parameters) == -1) {
                FailInit("Could not get streaming parameters: " + Reason());
                return;
            }
        }
        if (!quiet) {
            const v4l2_fract& t = parameters.parm.capture.timeperframe;
            log.addFormat("Camera USB '%s': Camera frame interval: %.2fs, limit by Velnor to %.2fs", name.c_str(),
                          t.denominator == 0 ? 0.0 : static_cast<double>(t.numerator) / t.denominator,
                          static_cast<double>(FrameIntervalMs()) / 1000.0);
        }

        if (ioMethod == IoMmap) {
            InitMmap();
        } else {
            InitRead(imageSize);
        }
        log.add("Camera USB '" + name + "': Successfully initialized");
    } catch (const std::exception& e) {
        // InitMmap and InitRead report failure by throwing. Buffers mapped before the throw are
        // released here along with the descriptor.
        FailInit(e.what());
    }
}

// RGB24 is tried when the device answers the YUYV request with something else, but not when the
// request itself fails. The members width, height and imageSize are written on success only, so a
// failed attempt leaves their earlier values.
bool CameraUSB::NegotiateVideoFormats(bool quiet)
{
    LogSingleton& log = LogSingleton::instance();
    v4l2_format current;
    if (!QueryVideoFormat(current, true)) {
        return false;
    }
    if (!quiet) {
        log.add("Camera USB '" + name + "' Default format: " + VideoFormatToString(current));
    }
    v4l2_format request;
    std::memset(&request, 0, sizeof request);
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.fmt.pix.width = requestedWidth;
    request.fmt.pix.height = requestedHeight;
    request.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_format accepted;
    std::memset(&accepted, 0, sizeof accepted);
    bool found = false;
    const std::uint32_t codes[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24};
    for (std::uint32_t code : codes) {
        request.fmt.pix.pixelformat = code;
        // A flag left set by an earlier failed connection would otherwise end the loop after YUYV
        // is merely declined, and RGB24 would never be tried.
        formatError = false;
        if (NegotiateVideoFormat(request, accepted, quiet)) {
            found = true;
            break;
        }
        if (formatError) {
            return false;  // the device failed, rather than offered another format
        }
    }
    if (!found) {
        log.addError("Camera USB '" + name + "': Could not get supported video format");
        return false;
    }
    pixelFormat = TranslatePixelFormat(accepted.fmt.pix.pixelformat);
    // Catches a code that is added to the list above without a case in TranslatePixelFormat.
    if (pixelFormat == PixelUnknown) {
        log.addError("Camera USB '" + name + "': Unknown pixel format: " +
                     FourCCToString(accepted.fmt.pix.pixelformat));
        return false;
    }
    // Drivers may leave these short; a frame is never smaller than its rows. An RGB row holds 3
    // bytes a pixel: a 2-byte floor would cut every RGB frame read into the read buffer.
    v4l2_pix_format& p = accepted.fmt.pix;
    // At 800x600, YUYV needs at least 1600 bytes a line and 960000 a frame, RGB24 2400 and
    // 1440000. Larger values from the driver, such as padded lines, are kept.
    const std::uint32_t bytesPerPixel = pixelFormat == PixelRGB24 ? 3 : 2;
    p.bytesperline = std::max<std::uint32_t>(p.bytesperline, bytesPerPixel * p.width);
    p.sizeimage = std::max<std::uint32_t>(p.sizeimage, p.bytesperline * p.height);
    width = p.width;
    height = p.height;
    // InitDevice passes this to InitRead as the size of the read buffer.
    imageSize = p.sizeimage;
    return true;
}

// False has two meanings: with formatError set the device call failed, without it the device works
// but chose another format.
bool CameraUSB::NegotiateVideoFormat(const v4l2_format& request, v4l2_format& result, bool quiet)
{
    // VIDIOC_S_FMT writes the driver's choice back into its argument. Working on a copy keeps the
    // request intact for the comparison below.
    v4l2_format wanted = request;
    if (!RequestVideoFormat(wanted, quiet)) {
        return false;
    }
    if (!QueryVideoFormat(result, quiet)) {
        return false;
    }
    const v4l2_pix_format& got = result.fmt.pix;
    // A driver may accept a request and still substitute values: 640x480 in answer to 800x600 is
    // refused here. ProcessImage relies on this exact match. An interlaced answer passes although
    // progressive was requested.
    return got.pixelformat == request.fmt.pix.pixelformat && got.width == request.fmt.pix.width &&
           got.height == request.fmt.pix.height && (got.field == V4L2_FIELD_NONE || got.field == V4L2_FIELD_INTERLACED);
}

// The format is changed in place to what the driver settled on. A failure sets formatError, which
// stops NegotiateVideoFormats from trying the next code.
bool CameraUSB::RequestVideoFormat(v4l2_format& format, bool quiet)
{
    if (!quiet) {
        LogSingleton::instance().add("Camera USB '" + name + "' Requesting format: " + VideoFormatToString(format));
    }
    if (xioctl(*device_, fd_.load(), VIDIOC_S_FMT, &format) == -1) {
        formatError = true;
        LogSingleton::instance().addError("Camera USB '" + name + "': Could not set video format: " + Reason());
        return false;
    }
    return true;
}

bool CameraUSB::QueryVideoFormat(v4l2_format& format, bool quiet)
{
    std::memset(&format, 0, sizeof format);
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*device_, fd_.load(), VIDIOC_G_FMT, &format) == -1) {
        formatError = true;
        LogSingleton::instance().addError("Camera USB '" + name + "': Could not get video format: " + Reason());
        return false;
    }
    if (!quiet) {
        LogSingleton::instance().add("Camera USB '" + name + "' Negotiated format: " + VideoFormatToString(format));
    }
    return true;
}

// Asks the driver for buffers, then maps each into this process. It throws on failure and cleans
// up nothing itself: InitDevice catches the exception and FailInit unmaps what was done so far.
void CameraUSB::InitMmap()
{
    const int fd = fd_.load();
    v4l2_requestbuffers request;
    std::memset(&request, 0, sizeof request);
    request.count = requestedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(*device_, fd, VIDIOC_REQBUFS, &request) == -1) {
        if (errno == EINVAL) {
            throw std::runtime_error("Does not support memory mapping I/O");
        }
        throw std::runtime_error("Could not request memory mapping buffers");
    }
    // The driver may grant another number than was asked for, so the granted count is used from
    // here on. With a single buffer the driver would have none to fill while a frame is being
    // processed.
    if (request.count < 2) {
        throw std::runtime_error("Insufficient buffer memory");
    }
    // An allocation failure is an error of this camera, not the end of the process.
    try {
        // All entries exist with a null start before the first mapping. If mapping fails at index
        // 2 of 4, UninitDevice unmaps 0 and 1 and skips the rest.
        buffers.assign(request.count, MappedBuffer());
    } catch (const std::bad_alloc&) {
        buffers.clear();
        throw std::runtime_error("Out of memory");
    }
    for (std::uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer;
        std::memset(&buffer, 0, sizeof buffer);
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (xioctl(*device_, fd, VIDIOC_QUERYBUF, &buffer) == -1) {
            throw std::runtime_error("Could not query buffer");
        }
        void* start = device_->Map(fd, buffer.length, buffer.m.offset);
        if (start == nullptr) {
            throw std::runtime_error("mmap failed");
        }
        buffers[i].start = start;
        buffers[i].length = buffer.length;
    }
}

// CaptureFrame asks read() for at most this many bytes, so a size below the real frame would cut
// each picture.
void CameraUSB::InitRead(std::size_t size)
{
    try {
        readBuffer.assign(size, 0);
    } catch (const std::exception& e) {
        readBuffer.clear();
        throw std::runtime_error(std::string("Could not allocate read buffer: ") + e.what());
    }
}

void CameraUSB::StartCapturing()
{
    if (!IsOpen()) {
        return;
    }
    LogSingleton::instance().add("Camera USB '" + name + "': Starting Capture");
    // With read() there is nothing to queue or switch on; the reads themselves fetch the frames.
    if (ioMethod != IoMmap) {
        return;
    }
    const int fd = fd_.load();
    // The driver fills only queued buffers, so all of them are handed over before streaming
    // starts.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        v4l2_buffer buffer;
        std::memset(&buffer, 0, sizeof buffer);
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = static_cast<std::uint32_t>(i);
        if (xioctl(*device_, fd, VIDIOC_QBUF, &buffer) == -1) {
            throw Failure("Could not set VIDIOC_QBUF: ");
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*device_, fd, VIDIOC_STREAMON, &type) == -1) {
        throw Failure("Could not set VIDIOC_STREAMON: ");
    }
    // Set only after STREAMON has succeeded, so StopCapturing does not switch off a stream that
    // never ran.
    streaming = true;
}

void CameraUSB::CaptureFrame()
{
    const int fd = fd_.load();
    if (fd < 0) {
        return;
    }
    if (ioMethod == IoMmap) {
        v4l2_buffer buffer;
        std::memset(&buffer, 0, sizeof buffer);
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (xioctl(*device_, fd, VIDIOC_DQBUF, &buffer) == -1) {
            if (errno == EAGAIN) {
                return;  // no frame yet
            }
            throw Failure("Could not set VIDIOC_DQBUF: ");
        }
        // The index comes from the driver and is checked before it selects a mapping.
        if (buffer.index >= buffers.size()) {
            throw std::runtime_error("buffer index is larger than number of buffers");
        }
        const MappedBuffer& mapped = buffers[buffer.index];
        // A driver's count beyond its own buffer is not believed.
        ProcessImage(static_cast<const unsigned char*>(mapped.start),
                     std::min<std::size_t>(buffer.bytesused, mapped.length));
        // The buffer goes back only after ProcessImage has finished with it, as the driver may
        // overwrite it from then on. Frames dropped for arriving too soon are returned as well;
        // otherwise the driver would run out of buffers.
        if (xioctl(*device_, fd, VIDIOC_QBUF, &buffer) == -1) {
            throw Failure("Could not set VIDIOC_QBUF: ");
        }
        return;
    }
    const long n = device_->Read(fd, readBuffer.data(), readBuffer.size());
    if (n < 0) {
        if (errno == EAGAIN) {
            return;
        }
        throw Failure("Could not read frame: ");
    }
    // A short read is passed on with its real length, so the image classes get the number of bytes
    // received and not the size of the buffer.
    ProcessImage(readBuffer.data(), static_cast<std::size_t>(n));
}

// Frames are taken from the device at its own pace and thinned out here, before an image object is
// built for them.
void CameraUSB::ProcessImage(const unsigned char* bytes, std::size_t length)
{
    const Clock::MonotonicTime now = clock_->MonotonicNow();
    // The comparison includes equality: with an interval of 1000 ms a frame after exactly 1000 ms
    // is dropped and one after 1001 ms is used.
    if (Clock::MillisecondsBetween(lastFrameTime, now) <= FrameIntervalMs()) {
        return;  // sooner than the frame interval: dropped
    }
    // Moved before the image is built, so a frame whose constructor throws still uses up its
    // interval.
    lastFrameTime = now;
    if (pixelFormat == PixelYUYV) {
        // The requested size can stand for the real one because negotiation accepts no other.
        SetImage(std::make_shared<Imaging::ImageYUV>(bytes, length, requestedWidth, requestedHeight));
    } else if (pixelFormat == PixelRGB24) {
        SetImage(std::make_shared<Imaging::ImageRGB24>(bytes, length, requestedWidth, requestedHeight));
    } else {
        LogSingleton::instance().addError("Camera USB '" + name +
                                          "': Could not process image, unknown pixel format");
    }
}

// Harmless when nothing streams: the device is called only if it is open and streaming was set. A
// failed STREAMOFF is logged and teardown goes on.
void CameraUSB::StopCapturing()
{
    LogSingleton::instance().add("Camera USB '" + name + "': Stopping Capture");
    if (IsOpen() && streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(*device_, fd_.load(), VIDIOC_STREAMOFF, &type) == -1) {
            LogSingleton::instance().addError("Camera USB '" + name +
                                              "': Could not set VIDIOC_STREAMOFF: " + Reason());
        }
    }
    streaming = false;
}

// Needs the device still open, so it must be called before CloseDevice. A failed unmap is logged
// and the remaining buffers are still released.
void CameraUSB::UninitDevice()
{
    if (!IsOpen()) {
        return;
    }
    LogSingleton::instance().add("Camera USB '" + name + "': Uninitializing");
    for (const MappedBuffer& b : buffers) {
        if (b.start != nullptr && device_->Unmap(b.start, b.length) == -1) {
            LogSingleton::instance().addError("Camera USB '" + name + "': munmap failed: " + Reason());
        }
    }
    buffers.clear();
    readBuffer.clear();
}

void CameraUSB::CloseDevice()
{
    const int fd = fd_.load();
    if (fd < 0) {
        return;
    }
    LogSingleton::instance().add("Camera USB '" + name + "': Closing device");
    if (device_->Close(fd) == -1) {
        LogSingleton::instance().addError("Camera USB '" + name + "': Could not close device file: " + Reason());
    }
    // Reset even when closing failed: a second close could hit another file that has been given
    // the same number.
    fd_.store(-1);
}

// The order is fixed: streaming ends before its buffers are unmapped, and they are unmapped before
// the descriptor closes, because UninitDevice returns early on a closed device.
void CameraUSB::Disconnect()
{
    // Takes the last picture away first, so a disconnected camera does not go on showing an old
    // frame.
    SetImage(nullptr);
    StopCapturing();
    UninitDevice();
    CloseDevice();
}

} // namespace Camera
