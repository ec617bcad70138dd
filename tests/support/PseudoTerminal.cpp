/*
 * Lets a test play the device at the far end of a serial line. Send writes on the master and
 * watches the slave's input queue grow; Drain reads the master until a marker, written through the
 * watcher, comes back. Both share the limit waitLimit. Set-up can stop part-way without throwing,
 * so Ok has to be checked before use.
 */
#include "support/PseudoTerminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace TestSupport {

namespace {

// Written by the test on its own slave end after the driver's bytes: whatever comes before it is the driver's.
const std::vector<unsigned char> marker = {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0};

} // namespace

PseudoTerminal::PseudoTerminal()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        return;
    }
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        return;
    }
    slavePath_ = name;
    // Kept open for the object's lifetime: on Linux, reading the master fails once no slave end is
    // open. O_NOCTTY keeps it from becoming the process's controlling terminal.
    watcher_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal()
{
    if (watcher_ >= 0) {
        ::close(watcher_);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

// FIONREAD counts the waiting bytes without taking them from the driver; -1 means the query
// failed.
int PseudoTerminal::queued() const
{
    int n = 0;
    return ::ioctl(watcher_, FIONREAD, &n) == 0 ? n : -1;
}

bool PseudoTerminal::Send(const std::vector<unsigned char>& bytes)
{
    const int before = queued();
    if (before < 0 || ::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + waitLimit;
    // Bytes already waiting are included: with 3 queued and 5 sent, it waits for 8.
    while (queued() < before + static_cast<int>(bytes.size())) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::vector<unsigned char> PseudoTerminal::Drain()
{
    std::vector<unsigned char> got;
    // A terminal passes output on in order, so once the marker arrives, everything written before
    // it has arrived too.
    if (::write(watcher_, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) {
        ADD_FAILURE() << "cannot write the marker on " << slavePath_;
        return got;
    }
    const auto end = std::chrono::steady_clock::now() + waitLimit;
    for (;;) {
        // Tested on the collected tail, since the marker may be split over two reads. Of 13 bytes
        // ending in the 8-byte marker, 5 are returned.
        if (got.size() >= marker.size() && std::equal(marker.begin(), marker.end(), got.end() - marker.size())) {
            got.resize(got.size() - marker.size());
            return got;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the marker never came back from " << slavePath_;
            return got;
        }
        pollfd p{master_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which decides when to
        // give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        unsigned char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            ADD_FAILURE() << "reading the master of " << slavePath_ << " failed";
            return got;
        }
    }
}

} // namespace TestSupport
