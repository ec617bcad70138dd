// A scripted Video4Linux2 device: capabilities, formats, streaming parameters, buffers, frames and
// failures as a test sets them, and the requests it received in order.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "foundation/Clock.h"
#include "vision/VideoDevice.h"

namespace CameraKit {

// One mutex guards the script, the counters and the device state, because the camera may call from
// its own thread while a test changes the script. Every override locks it first and the private
// helpers rely on that. Frames flow from QueueFrame into frames, then out through DQBUF into a
// mapped buffer or straight through Read.
class FakeVideoDevice : public Camera::VideoDevice {
public:
    using Bytes = std::vector<unsigned char>;
    // The descriptor every successful Open returns. Ioctl answers any other one with EBADF.
    static constexpr int handle = 42;
    // Turns a buffer index into the offset that QUERYBUF reports, and back again in Map. It says
    // nothing about the buffer length, which is far larger.
    static constexpr std::uint32_t pageSize = 4096;

    // ---- the script ----
    bool exists = true;
    bool charDevice = true;
    int openErrno = 0;
    std::uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
    std::uint32_t version = 0x050A02;
    bool cropping = true;
    std::vector<std::uint32_t> formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24};  // offered at 800 x 600
    std::uint32_t bytesPerLine = 0;  // as a driver may leave it; the camera corrects it
    bool intervalSettable = true;
    v4l2_fract interval{1, 30};
    // An upper limit: asking for 8 with 4 here grants 4, asking for 2 grants 2.
    std::uint32_t grantedBuffers = 4;
    std::uint32_t bufferLength = 800 * 600 * 3;
    std::map<unsigned long, int> failures;  // request -> errno, every time
    int interruptions = 0;                  // the next requests fail with EINTR
    int readErrno = 0;                      // read() fails with it
    bool mapFails = false;
    // Counts only while mapFails is set. With 2, buffers 0 and 1 map and the rest fail, which
    // leaves the caller with mappings to undo.
    int mapFailsFrom = 0;           // index of the first buffer whose mapping fails
    // Only the reported index is shifted; the frame still lands in the real buffer. With four
    // buffers an offset of 4 reports 4 to 7, all out of range.
    std::uint32_t indexOffset = 0;  // added to the index of a dequeued buffer
    bool endlessFrames = false;     // a frame is always ready (a copy of the last one queued)
    // Not owned, so it must outlive the device's use. While null, openTimes stays empty.
    const Clock* clock = nullptr;   // stamps the opens

    // ---- what happened ----
    std::vector<std::string> calls;
    std::vector<Clock::MonotonicTime> openTimes;
    // Counts failed attempts too, so it can exceed closes without a leak.
    int opens = 0;
    int closes = 0;
    // Counts successful mappings only, so it should equal unmaps once everything is released.
    int maps = 0;
    int unmaps = 0;
    bool streaming = false;

    void QueueFrame(const Bytes& frame)
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(frame);
    }
    // Returns a copy, since a reference would be read after the lock is gone while another thread
    // may be appending.
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    int Opens() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return opens;
    }
    std::vector<Clock::MonotonicTime> OpenTimes() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return openTimes;
    }
    // Makes several changes as one step for the camera's thread. The mutex is held during the
    // callback and is not recursive, so the callback must touch the fields directly and not call
    // QueueFrame, Opens or another locking method.
    void Script(const std::function<void(FakeVideoDevice&)>& change)
    {
        std::lock_guard<std::mutex> lock(mutex);
        change(*this);
    }

    // ---- the device calls ----
    int Stat(const std::string&, bool* isCharDevice) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!exists) {
            errno = ENOENT;
            return -1;
        }
        *isCharDevice = charDevice;
        return 0;
    }
    int Open(const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++opens;
        if (clock != nullptr) {
            openTimes.push_back(clock->MonotonicNow());
        }
        if (openErrno != 0) {
            errno = openErrno;
            return -1;
        }
        // Each open starts again from the default format, so one negotiated earlier does not carry
        // over. The frame interval does.
        current = DefaultFormat();
        return handle;
    }
    int Close(int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++closes;
        // Frees the memory behind every pointer Map gave out, so none may be used after this.
        // Frames not yet delivered stay for the next open.
        storage.clear();
        queued.clear();
        streaming = false;
        return 0;
    }
    int Ioctl(int fd, unsigned long request, void* argument) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd != handle) {
            errno = EBADF;
            return -1;
        }
        // Comes before the call is recorded, so a request that is retried appears once in calls.
        // With 2 here, two attempts fail with EINTR and the third is recorded and served.
        if (interruptions > 0) {
            --interruptions;
            errno = EINTR;
            return -1;
        }
        std::string call = Name(request);
        // The format must be read now, because Serve overwrites the argument with the one in
        // force.
        if (request == VIDIOC_S_FMT) {
            call += " " + FourCC(static_cast<v4l2_format*>(argument)->fmt.pix.pixelformat);
        }
        calls.push_back(call);
        // The request is already recorded, so tests see failed ones too. The entry is not used up
        // and the argument stays untouched.
        auto failure = failures.find(request);
        if (failure != failures.end()) {
            errno = failure->second;
            return -1;
        }
        return Serve(request, argument);
    }
    void* Map(int, std::size_t length, std::int64_t offset) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Reverses QUERYBUF: offset 8192 / 4096 is buffer 2.
        const std::size_t index = static_cast<std::size_t>(offset / pageSize);
        if ((mapFails && static_cast<int>(index) >= mapFailsFrom) || index >= storage.size() ||
            length > storage[index].size()) {
            errno = ENOMEM;
            return nullptr;
        }
        ++maps;
        // Points into storage, which keeps ownership; valid until the next REQBUFS or Close.
        return storage[index].data();
    }
    int Unmap(void*, std::size_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++unmaps;
        return 0;
    }
    long Read(int, void* buffer, std::size_t size) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("read");
        if (readErrno != 0) {
            errno = readErrno;
            return -1;
        }
        Bytes frame;
        // Works without streaming or queued buffers. The frame leaves the queue before the copy,
        // so whatever does not fit in size is lost, not kept for the next read.
        if (!NextFrame(frame)) {
            errno = EAGAIN;
            return -1;
        }
        const std::size_t n = std::min(size, frame.size());
        std::memcpy(buffer, frame.data(), n);
        return static_cast<long>(n);
    }

private:
    static std::string FourCC(std::uint32_t code) { return Camera::FourCCToString(code); }
    static std::string Name(unsigned long request)
    {
        switch (request) {
        case VIDIOC_QUERYCAP: return "QUERYCAP";
        case VIDIOC_CROPCAP: return "CROPCAP";
        case VIDIOC_S_CROP: return "S_CROP";
        case VIDIOC_G_FMT: return "G_FMT";
        case VIDIOC_S_FMT: return "S_FMT";
        case VIDIOC_G_PARM: return "G_PARM";
        case VIDIOC_S_PARM: return "S_PARM";
        case VIDIOC_REQBUFS: return "REQBUFS";
        case VIDIOC_QUERYBUF: return "QUERYBUF";
        case VIDIOC_QBUF: return "QBUF";
        case VIDIOC_DQBUF: return "DQBUF";
        case VIDIOC_STREAMON: return "STREAMON";
        case VIDIOC_STREAMOFF: return "STREAMOFF";
        default: return "other";
        }
    }
    static v4l2_format DefaultFormat()
    {
        v4l2_format f;
        // Clears the whole union and the reserved fields, not just the members set below.
        std::memset(&f, 0, sizeof f);
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Differs from the 800 x 600 of an accepted S_FMT, so a test can tell which format is in
        // force.
        f.fmt.pix.width = 640;
        f.fmt.pix.height = 480;
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
        f.fmt.pix.field = V4L2_FIELD_NONE;
        return f;
    }
    bool NextFrame(Bytes& frame)
    {
        if (frames.empty()) {
            return false;
        }
        frame = frames.front();
        // With endlessFrames and two frames queued, the first is delivered once and the second
        // from then on. An empty queue still yields nothing.
        if (!endlessFrames || frames.size() > 1) {
            frames.pop_front();
        }
        return true;
    }
    // Follows ioctl: 0 on success, or -1 with errno set. The caller holds the mutex.
    int Serve(unsigned long request, void* argument)
    {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* c = static_cast<v4l2_capability*>(argument);
            std::snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "%s", "fakecam");
            std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "%s", "Fake Camera");
            std::snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "%s", "usb-1");
            c->version = version;
            c->capabilities = capabilities;
            return 0;
        }
        case VIDIOC_CROPCAP:
            if (!cropping) {
                errno = EINVAL;
                return -1;
            }
            static_cast<v4l2_cropcap*>(argument)->defrect = v4l2_rect{0, 0, 800, 600};
            return 0;
        case VIDIOC_S_CROP: return 0;
        case VIDIOC_G_FMT: *static_cast<v4l2_format*>(argument) = current; return 0;
        case VIDIOC_S_FMT: {
            // Success does not mean the format was taken, so the caller must compare what comes
            // back. Right after opening, a format not offered returns 0 with 640 x 480 MJPEG; YUYV
            // at 320 x 240 returns YUYV at 800 x 600.
            auto* f = static_cast<v4l2_format*>(argument);
            // Like a driver: an offered format is taken as asked, another leaves the current one.
            if (std::find(formats.begin(), formats.end(), f->fmt.pix.pixelformat) != formats.end()) {
                current = *f;
                current.fmt.pix.width = 800;
                current.fmt.pix.height = 600;
                current.fmt.pix.bytesperline = bytesPerLine;
                current.fmt.pix.sizeimage = 0;
            }
            *f = current;
            return 0;
        }
        case VIDIOC_G_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(argument);
            p->parm.capture.capability = intervalSettable ? V4L2_CAP_TIMEPERFRAME : 0;
            p->parm.capture.timeperframe = interval;
            return 0;
        }
        case VIDIOC_S_PARM: interval = static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe; return 0;
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(argument);
            r->count = std::min(r->count, grantedBuffers);
            // Replaces all buffers with zeroed ones, which ends earlier mappings. A count of 0
            // just frees them.
            storage.assign(r->count, Bytes(bufferLength, 0));
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(argument);
            if (b->index >= storage.size()) {
                errno = EINVAL;
                return -1;
            }
            b->length = bufferLength;
            b->m.offset = b->index * pageSize;
            return 0;
        }
        case VIDIOC_QBUF: queued.push_back(static_cast<v4l2_buffer*>(argument)->index); return 0;
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(argument);
            Bytes frame;
            // NextFrame is tested last because it removes a frame; otherwise a call without
            // streaming or a free buffer would lose one.
            if (!streaming || queued.empty() || !NextFrame(frame)) {
                errno = EAGAIN;
                return -1;
            }
            const std::uint32_t index = queued.front();
            queued.pop_front();
            Bytes& target = storage[index];
            // A short frame leaves the old bytes behind it in the buffer, so readers must go by
            // bytesused.
            std::memcpy(target.data(), frame.data(), std::min(target.size(), frame.size()));
            b->index = index + indexOffset;
            // The full frame size, even if the copy was cut to the buffer, so a test can script a
            // length larger than the buffer.
            b->bytesused = static_cast<std::uint32_t>(frame.size());
            return 0;
        }
        case VIDIOC_STREAMON: streaming = true; return 0;
        case VIDIOC_STREAMOFF: streaming = false; return 0;
        default: errno = ENOTTY; return -1;
        }
    }

    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex;
    v4l2_format current = DefaultFormat();
    std::vector<Bytes> storage;
    // Indices handed over by QBUF, filled oldest first.
    std::deque<std::uint32_t> queued;
    std::deque<Bytes> frames;
};

} // namespace CameraKit
