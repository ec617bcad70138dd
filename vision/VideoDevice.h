// The system calls a USB camera makes on its Video4Linux2 device, replaceable by a scripted device in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Camera {

// Each call returns as its system call does and leaves the reason in errno.
class VideoDevice {
public:
    virtual ~VideoDevice() = default;

    // 0 when the path can be examined (*isCharDevice then tells its kind), else -1.
    virtual int Stat(const std::string& path, bool* isCharDevice) = 0;
    // Opens for reading and writing, non-blocking: a handle, or -1.
    virtual int Open(const std::string& path) = 0;
    virtual int Close(int fd) = 0;
    // A device control request: 0 (or more) on success, -1 on failure.
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    // Maps length bytes of the device at offset for reading and writing, shared; null on failure.
    virtual void* Map(int fd, std::size_t length, std::int64_t offset) = 0;
    virtual int Unmap(void* start, std::size_t length) = 0;
    // Bytes read, or -1.
    virtual long Read(int fd, void* buffer, std::size_t size) = 0;

    // The operating system's device calls; lives as long as the process.
    static VideoDevice& System();
};

// A device control request, repeated while a signal interrupts it.
int xioctl(VideoDevice& device, int fd, unsigned long request, void* argument);

// The four characters of a pixel-format code, low byte first.
std::string FourCCToString(std::uint32_t code);

} // namespace Camera
