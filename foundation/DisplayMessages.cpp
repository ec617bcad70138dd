/*
 * Passes operator messages on two ways: at once to the installed hook, and into a bounded queue
 * that the display side polls. Polling itself drives the pacing, as a message leaves the queue
 * only during a DisplayGetMessage call. The hook has its own mutex, and the display queue and file
 * name share another. The hook is called with neither of them held.
 */
#include "foundation/DisplayMessages.h"

#include "foundation/LogSingleton.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

DisplayMessages& DisplayMessages::instance()
{
    static DisplayMessages* messages = new DisplayMessages(LogSingleton::instance().GetClock());
    return *messages;
}

DisplayMessages::DisplayMessages(Clock& clock) : clock_(clock), displayShownSince_(clock.MonotonicNow()) {}

void DisplayMessages::SetServerMessageCallback(ServerMessageCallback callback)
{
    // An empty callback becomes a null pointer, which removes the hook. The shared pointer lets a
    // sender keep the old hook alive while a new one is installed.
    auto installed = callback ? std::make_shared<const ServerMessageCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(serverMessageMutex_);
    serverMessageCallback_ = std::move(installed);
}

void DisplayMessages::ServerSetMessage(const std::string& text)
{
    std::shared_ptr<const ServerMessageCallback> callback;
    {
        // Only the pointer is copied under the lock. The hook then runs unlocked, so it may itself
        // send a message or replace the hook; a replaced hook can still be finishing a call that
        // began earlier.
        std::lock_guard<std::mutex> lock(serverMessageMutex_);
        callback = serverMessageCallback_;
    }
    if (callback) {
        (*callback)(text);
    }
}

void DisplayMessages::DisplayAndServerSetMessage(const std::string& text)
{
    ServerSetMessage(text);
    std::lock_guard<std::mutex> lock(displayMutex_);
    displayQueue_.push_back(text);
    // When the display does not keep up, the oldest message goes first: an eleventh one pushes out
    // the front.
    while (static_cast<int>(displayQueue_.size()) > displayQueueMax) {
        displayQueue_.pop_front();
    }
}

bool DisplayMessages::DisplayGetMessage(std::string* out)
{
    std::lock_guard<std::mutex> lock(displayMutex_);
    if (displayQueue_.empty()) {
        return false;
    }
    if (out != nullptr) {
        *out = displayQueue_.front();
    }
    const Clock::MonotonicTime now = clock_.MonotonicNow();
    // The time before the very first message must not count as showing time, so its clock starts
    // at this call.
    if (displayFirstMessage_) {
        displayFirstMessage_ = false;
        displayShownSince_ = now;
    } else if (Clock::MillisecondsBetween(displayShownSince_, now) > displayShowMs) {
        // The front was already copied to out, so this call still returns it and the next call
        // sees its successor. If the first message is fetched at 0 ms, a call at 500 ms keeps it
        // and one at 501 ms returns it a last time. The removal happens even when out is null.
        displayQueue_.pop_front();
        displayShownSince_ = now;
    }
    return true;
}

void DisplayMessages::DisplaySetFilename(const std::string& name)
{
    std::lock_guard<std::mutex> lock(displayMutex_);
    displayFilename_ = name;
    // Set even if the name is unchanged, so the display gets it again. Only the latest name is
    // kept.
    displayFilenameNew_ = true;
}

bool DisplayMessages::DisplayGetFilename(std::string* out)
{
    std::lock_guard<std::mutex> lock(displayMutex_);
    if (!displayFilenameNew_) {
        return false;
    }
    if (out != nullptr) {
        *out = displayFilename_;
    }
    // Clearing the flag hands each new name to a single caller; a call with a null out uses it up
    // too.
    displayFilenameNew_ = false;
    return true;
}

std::string DisplayMessages::getIPAdress()
{
    std::string result = "Running on IP address: ";
    struct ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (struct ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test must come before
            // the family is read.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            char address[INET_ADDRSTRLEN] = {};
            const auto* inet = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &inet->sin_addr, address, sizeof address) == nullptr) {
                continue;
            }
            if (std::strcmp(address, "127.0.0.1") == 0) {
                continue;
            }
            result += address;
            result += "   ";
        }
        ::freeifaddrs(interfaces);
    }
    // The limit counts bytes and can cut through the last address. If getifaddrs fails, the result
    // is just the opening words.
    if (result.size() > 512) {
        result.resize(512);
    }
    return result;
}
