/*
 * Forwards each device call to the operating system through one shared object that holds no state,
 * so handles and mappings stay the caller's to release. xioctl goes through the interface, so its
 * retry also covers a substituted device.
 */
#include "vision/VideoDevice.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Camera {

namespace {

class SystemVideoDevice final : public VideoDevice {
public:
    int Stat(const std::string& path, bool* isCharDevice) override
    {
        struct stat info {};
        // stat follows symbolic links, so a link to a device node counts as the device; on failure
        // *isCharDevice stays unwritten.
        if (::stat(path.c_str(), &info) != 0) {
            return -1;
        }
        *isCharDevice = S_ISCHR(info.st_mode);
        return 0;
    }
    int Open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    void* Map(int fd, std::size_t length, std::int64_t offset) override
    {
        void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
        // mmap signals failure with MAP_FAILED, which is not null, so a plain null test by callers
        // would miss it.
        return start == MAP_FAILED ? nullptr : start;
    }
    int Unmap(void* start, std::size_t length) override { return ::munmap(start, length); }
    long Read(int fd, void* buffer, std::size_t size) override
    {
        return static_cast<long>(::read(fd, buffer, size));
    }
};

} // namespace

VideoDevice& VideoDevice::System()
{
    static SystemVideoDevice device;
    return device;
}

int xioctl(VideoDevice& device, int fd, unsigned long request, void* argument)
{
    int result = 0;
    do {
        // Only EINTR repeats; other errors, EAGAIN included, return at once with errno intact.
        result = device.Ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

std::string FourCCToString(std::uint32_t code)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // 0x56595559 gives 0x59, 0x55, 0x59, 0x56: "YUYV".
        text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFF);
    }
    return text;
}

} // namespace Camera
