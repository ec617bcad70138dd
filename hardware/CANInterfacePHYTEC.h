// The controller's only access to the CAN bus: its socket, the read thread, the last frame of every identifier.
#pragma once

#include "foundation/Clock.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

// Receive hook, called on the read thread for every frame, data-less ones (length 0, a SYNC) too.
// context is what its installer gave with it; data holds the frame's 8 bytes during the call only;
// reserved is 0; receiveTime is the time of day.
using CANMessageCallback = void (*)(void* context, int id, int length, const char* data, long reserved,
                                    timespec receiveTime);

// A receive hook with the object it reaches, so two protocols on two interfaces never cross.
struct CANReceiveHook {
    CANMessageCallback function = nullptr;
    void* context = nullptr;
};

// The last frame heard on one identifier.
struct CANFrameRecord {
    int id = 0;
    int length = 0; // 0: nothing heard yet
    unsigned char data[8] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    Clock::MonotonicTime receiveTime{}; // monotonic, so ages survive a change of the time of day
};

class CANInterfacePHYTEC {
public:
    static constexpr int tableSize = 256;
    // Age reported for anything not heard (0.1 ms units): 10 s.
    static constexpr int staleAge = 100000;

    // The endpoint comes from VELNOR_CAN ("can0" by default).
    explicit CANInterfacePHYTEC(Clock& clock = Clock::System());
    // Stops and joins the read thread and closes the socket. From a receive hook (the hook destroys
    // its own interface or protocol) the read thread is let go and ends without touching this object.
    virtual ~CANInterfacePHYTEC();
    CANInterfacePHYTEC(const CANInterfacePHYTEC&) = delete;
    CANInterfacePHYTEC& operator=(const CANInterfacePHYTEC&) = delete;

    // Seam: the bus the next Connect opens ("can0", "unix:@name", "unix:/path").
    void SetEndpoint(const std::string& endpoint);
    std::string Endpoint() const;

    // Opens the bus, starts the read thread, sends 0x010 [42 43 00 00 00 00 00 00]. Failures are
    // logged ("Could not connect to CAN module via SocketCAN! (1) ...") and give false.
    bool Connect();
    // Stops and joins the read thread, closes the socket; returns false.
    bool Disconnect();
    bool Reconnect();
    // "ok" while connected, otherwise "error".
    std::string GetState() const;
    bool IsConnected() const { return connected.load(); }

    // One frame in one write. length is clamped to 0..8; the identifier is masked to 11 bits
    // unless it carries the extended flag (0x80000000), then to 29 bits. Nothing while not connected.
    void WriteMessage(int id, int length, const unsigned char* data);
    // Copies the last frame of id (length and 8 data bytes) and returns its age in 0.1 ms.
    // Not connected: writes nothing and returns staleAge. id outside 0..255 while connected:
    // std::invalid_argument "invalid message id!".
    int GetLastMessage(int id, int* length, unsigned char* data, long* reserved = nullptr);
    // The whole record of id (0..255), copied under its lock.
    CANFrameRecord GetLastRecord(int id) const;

    // Receive hooks: the bus protocol's and the text server's CAN bridge's; a null function is
    // skipped. A call already under way may still end after the setter returns; Disconnect (or the
    // destructor) waits for it.
    void SetFirstCallback(CANMessageCallback function, void* context = nullptr);
    void SetSecondCallback(CANMessageCallback function, void* context = nullptr);
    CANReceiveHook FirstCallback() const;
    CANReceiveHook SecondCallback() const;

private:
    void threadReadLoop();
    // False when a receive hook destroyed this interface: the caller returns without touching it.
    bool handleFrame(const unsigned char* bytes, long size);
    void closeSocket();

    Clock& clock_;
    mutable std::mutex hookMutex_; // both hooks, each function with its context
    CANReceiveHook firstHook_;
    CANReceiveHook secondHook_;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> connected{false};
    CANFrameRecord lastFrames[tableSize];
    mutable std::mutex recordMutex_[tableSize];
    std::atomic<int> socketFd{-1};
    // Writers hold it shared for one write; closing the socket holds it alone, so no write
    // ever goes to a closed (or reused) descriptor.
    std::shared_mutex fdMutex_;
    std::mutex connectMutex_; // Connect and Disconnect one at a time
    std::thread readThread_;
    mutable std::mutex endpointMutex_;
    std::string endpoint_;
};
