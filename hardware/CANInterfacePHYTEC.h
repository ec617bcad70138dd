// The controller's only access to the CAN bus: its socket, the read thread, the last frame of every identifier.
#pragma once

#include "foundation/Clock.h"
#include "hardware/CanFrame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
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
    // Frames heard on this identifier: tells a new reply from the same one read again, whatever
    // the clock does.
    std::uint32_t count = 0;
};

class CANInterfacePHYTEC {
public:
    static constexpr int tableSize = 256;
    // Age reported for anything not heard (0.1 ms units): 10 s.
    static constexpr int staleAge = 100000;
    // Frames waiting for a full bus (or hub) queue; a frame beyond them is lost and counted.
    static constexpr std::size_t transmitQueueMax = 128;
    // How long a frame of a thread that may wait waits for room, as the socket's send time-out did.
    static constexpr int transmitWaitMs = 100;
    // How long a lost frame shows as a bus fault (TransmitLostRecently).
    static constexpr int transmitLostHoldMs = 1000;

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
    // A frame the socket cannot take at once waits in the transmit queue for a writer thread, in
    // order; when that queue is full a thread marked by NeverWaitOnThisThread loses the frame at
    // once, any other waits up to 100 ms for room. Lost frames are counted and logged.
    void WriteMessage(int id, int length, const unsigned char* data);
    // Writes from the calling thread never wait (the control cycle's thread).
    static void NeverWaitOnThisThread(bool on);
    // Frames in the transmit queue that the socket has not taken yet.
    std::size_t TransmitPending() const;
    // Frames lost because neither the socket nor the transmit queue could take them.
    std::uint64_t LostTransmitFrames() const { return lostTransmit_.load(); }
    // A frame was lost within the last transmitLostHoldMs: the bus does not carry the traffic.
    bool TransmitLostRecently() const;
    // Copies the last frame of id (length and 8 data bytes) and returns its age in 0.1 ms.
    // Not connected: writes nothing and returns staleAge. id outside 0..255 while connected:
    // std::invalid_argument "invalid message id!".
    int GetLastMessage(int id, int* length, unsigned char* data, long* reserved = nullptr);
    // The whole record of id (0..255), copied under its lock.
    CANFrameRecord GetLastRecord(int id) const;

    // Receive hooks: the bus protocol's and the text server's CAN bridge's; a null function is
    // skipped. A call already under way may still end after the setter returns; Disconnect (or the
    // destructor) waits for it.
    // SCHED_FIFO priority of the read thread from the next Connect on; 0 keeps default scheduling.
    void SetReadPriority(int priority) { readPriority_.store(priority); }
    void SetFirstCallback(CANMessageCallback function, void* context = nullptr);
    void SetSecondCallback(CANMessageCallback function, void* context = nullptr);
    CANReceiveHook FirstCallback() const;
    CANReceiveHook SecondCallback() const;

private:
    std::atomic<int> readPriority_{0};
    void threadReadLoop();
    void threadWriteLoop();
    void stopWriter();
    void loseFrame(std::uint32_t id);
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
    // transmit queue: frames the socket could not take at once, sent by the writer thread
    mutable std::mutex txMutex_;
    std::condition_variable txChanged_;
    std::deque<Hardware::CanFrame> txQueue_;
    bool txStop_ = false;
    std::thread writeThread_;
    std::atomic<std::uint64_t> lostTransmit_{0};
    std::atomic<long long> lastLossUs_{0};     // monotonic, 0: never
    std::atomic<long long> lastLossLogUs_{0};
    mutable std::mutex endpointMutex_;
    std::string endpoint_;
};
