/*
 * Owns at most one file descriptor, -1 while closed, so a closed line reads 0 bytes and refuses
 * writes without a system call.
 */
#include "interfaces/SerialLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

SerialLine::~SerialLine()
{
    Close();
}

bool SerialLine::Open(const std::string& path, bool nonBlocking)
{
    Close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
    return fd_ >= 0;
}

void SerialLine::Close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SerialLine::IsTerminal() const
{
    return fd_ >= 0 && ::isatty(fd_) == 1;
}

int SerialLine::Read(unsigned char* data, std::size_t size)
{
    if (fd_ < 0 || size == 0) {
        return 0;
    }
    ssize_t n;
    // A signal can interrupt the call before any byte has moved; EINTR therefore means try again,
    // not an error.
    do {
        n = ::read(fd_, data, size);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<int>(n) : 0;
}

bool SerialLine::Write(const unsigned char* data, std::size_t size)
{
    if (fd_ < 0) {
        return false;
    }
    ssize_t n;
    do {
        n = ::write(fd_, data, size);
    } while (n < 0 && errno == EINTR);
    // A short count gives false although its bytes have already gone out.
    return n == static_cast<ssize_t>(size);
}
