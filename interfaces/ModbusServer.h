// The Modbus TCP server for PLCs: one listener thread serving up to a configured number of clients from one register mapping.
#pragma once

#include "core/MainLoop.h"
#include "foundation/Clock.h"
#include "interfaces/ServerSettings.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <modbus.h>

class CommandSource;
class HardwareProtocol;
class ProjectManager;
class RobotMaster;

struct ControllerSnapshot;

namespace Modbus {

// Threads: the listener runs libmodbus and every handler of the register map. Reads fill the mapping
// from the controller's snapshot (and the program memory and browser, which lock themselves); a
// write's effect on the controller is posted to its connection's command source and runs on the main
// loop's thread, from a copy of what the write left in the mapping, and the connection's reply goes
// out only after it has run. Only the listener touches the mapping. The mapping lives as long as the
// server object (the process's for Instance), so nothing frees it under another thread.
class ModbusServer {
public:
    static constexpr int coilCount = 428;
    static constexpr int discreteInputCount = 428;
    static constexpr int holdingRegisterCount = 750;
    static constexpr int inputRegisterCount = 750;
    static constexpr int mappingVersion = 1;
    static constexpr int defaultDirectVelocity = 500;  // holding 180: 50 mm/s or 50 %
    // How long the listener waits for readable sockets before it looks at its flags again.
    static constexpr int waitMs = 1000;
    // A request whose first bytes have come is complete within this, or its connection is closed.
    static constexpr int requestTimeoutMs = 2000;
    // A reply that its client has not taken within this closes the connection.
    static constexpr int sendTimeoutMs = 2000;
    // Replies a client has not taken yet, in bytes: beyond this its further requests wait unread.
    static constexpr std::size_t pendingReplyBytes = 4096;
    // After an accept that failed for want of descriptors or memory, the listening socket rests
    // this long, doubling up to acceptPauseMaxMs while the accepts keep failing.
    static constexpr int acceptPauseMs = 50;
    static constexpr int acceptPauseMaxMs = 1000;

    // What the first bytes of a connection's input hold: the MBAP header gives a request's length
    // (protocol id 0, length 2 to 254 counting the unit id and the PDU), and a known function's
    // body has exactly the length its fields give.
    struct Frame {
        enum Kind { incomplete, complete, bad };
        Kind kind = incomplete;
        int length = 0;      // complete: the request's bytes, header included
        std::string reason;  // bad: what is wrong, for the log line
    };
    static Frame NextFrame(const uint8_t* data, std::size_t size);

    // The process-wide server, created on first use and never destroyed.
    static ModbusServer* Instance();

    ModbusServer();
    // Stops (bounded) and releases the mapping.
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // The listen address (empty: all, shown as "any") and, when the environment named one, the port
    // that replaces the project's. Before Start.
    void Configure(const ServerSettings& settings);
    void Init(RobotMaster* rm, ProjectManager* pm);
    void SetSoftwareInfo(int product, int major, int minor);
    // 0 to 65535; another value is refused with a log line.
    void SetPort(int port);
    // A negative value is refused with a log line; one beyond ServerSettings::ModbusConnectionBound
    // is lowered to it, with a log line.
    void SetMaxConnections(int maximum);
    int GetPort() const { return port_.load(); }
    int GetMaxConnections() const { return maxConnections_.load(); }

    void Start();
    // Asks the listener to end; it notices within waitMs.
    void Stop();
    void Restart();
    // Stop, then waits at most limit for the listener; false when it had not ended.
    bool StopAndWait(std::chrono::milliseconds limit);
    // The port listened on while listening (the system's choice for port 0); 0 otherwise.
    int BoundPort() const { return boundPort_.load(); }
    bool IsRunning() const { return running_.load(); }
    // The listener has released everything it served with (or never ran): a Start serves again.
    bool ListenerEnded() const { return listenerEnded_.load(); }
    // Write requests whose effect ran (requests refused with an exception reply never count).
    unsigned long long WritesApplied() const { return writesApplied_.load(); }

    // Answers one received TCP request: refreshes a read range before libmodbus replies; for an
    // accepted write, effect is set to what it does to the controller, to be run on the main loop's
    // thread before the reply goes out (left empty otherwise). libmodbus's reply result (-1 and
    // errno on failure).
    int Reply(modbus_t* ctx, const uint8_t* request, int length, std::function<void()>* effect);
    // Whether libmodbus accepts the write request and stores it (quantity, byte count, address range
    // and coil value as the protocol requires); only then does the write handler act.
    static bool WriteAccepted(const uint8_t* request, int length);

    // ---- register map (ModbusRegisterMap*.cpp) ----
    // The write handlers copy what the write left in the mapping and return its effect on the
    // controller, for the main loop's thread.
    void OnReadCoils(unsigned short address, int count);
    void OnReadDiscreteInputs(unsigned short address, int count);
    std::function<void()> OnWriteCoils(unsigned short address, int count);
    void OnReadHoldingRegisters(unsigned short address, int count);
    std::function<void()> OnWriteHoldingRegisters(unsigned short address, int count);
    void OnReadInputRegisters(unsigned short address, int count);

    // Texts in registers: register k holds character 2k (low byte) and 2k+1 (high byte).
    static void StringToRegisters(const std::string& text, uint16_t* registers, unsigned short count);
    static std::string StringFromRegisters(const uint16_t* registers, unsigned short count);

    // Converters between controller codes and register values.
    static uint16_t FromMotionType(int type);
    static int ToMotionType(uint16_t value);
    static uint16_t FromRunState(int state);
    static int ToRunState(uint16_t value);
    static uint16_t FromReplayMode(int mode);
    static int ToReplayMode(uint16_t value);
    static uint16_t FromKinematicState(int code);
    static uint16_t FromIPOStopReason(int reason);
    static uint16_t FromOperationMode(int mode);

    // Where each module group starts in the protocol's module list (coils 67 to 72, the module
    // blocks of the input registers); the one place that knows the order.
    static ModuleGroups Modules(HardwareProtocol* protocol);

    modbus_mapping_t* Mapping() { return mapping_; }

    // Measures the request and reply time-outs and the accept pause. Before Start.
    const Clock* clock = &Clock::System();

private:
    struct Connection;
    // The coils (with their values before the write) and holding registers as a write left them.
    struct WriteImage {
        uint8_t coils[coilCount];
        uint8_t previousCoils[coilCount];
        uint16_t holding[holdingRegisterCount];
        bool CoilRisingEdge(int address) const;
    };
    void Listener();
    struct Session;
    void Serve();
    bool OpenSession(Session& s);
    void ReleaseSession(Session& s);
    void CloseSession(Session& s);
    void ServePass(Session& s);
    // False when the pass ends early: the wait failed or was woken.
    bool WaitForEvents(Session& s);
    void CloseStalledClients(Session& s);
    void AcceptClient(Session& s);
    void ServeInput(Connection& c, modbus_t* ctx, int replies);
    void ServeRequests(Connection& c, modbus_t* ctx, int replies, bool began);
    bool PostEffect(Connection& c, std::function<void()> effect);
    void ReleaseReplies(Connection& c, modbus_t* ctx, int replies);
    bool SendPending(Connection& c);
    void ResetMapping();
    std::shared_ptr<const WriteImage> CaptureWrite();
    void ReadBits(uint8_t* table, int tableSize, unsigned short address, int count);
    // Main loop's thread: the effects of writes.
    void ApplyCoils(const WriteImage& w, unsigned short address, int count);
    void ApplyHoldingRegisters(const WriteImage& w, unsigned short address, int count);
    void DirectMove(const WriteImage& w, int coil);
    void WriteVelocityRegisters(const WriteImage& w, unsigned short address, int count);
    void LoadProgramFromRegisters(const WriteImage& w, bool logic);
    void WritePositionBlock(const WriteImage& w, int block);
    void ReadPositionBlock(int block, const char* prefix);
    void ReadModuleBlocks(uint16_t* table, int first, const ControllerSnapshot& s);
    // The input registers of the block that holds address a, filled at once; the address after the
    // block, or a itself when a is a register of its own.
    int ReadInputBlock(RobotMaster& rm, int a, const ControllerSnapshot& snapshot);
    void ReadInputRegister(int a, const ControllerSnapshot& snapshot);

    std::atomic<RobotMaster*> rm_{nullptr};
    std::atomic<ProjectManager*> pm_{nullptr};
    mutable std::mutex settingsMutex_;
    std::string interface_;
    std::atomic<int> port_{502};
    std::atomic<int> portOverride_{-1};
    std::atomic<int> maxConnections_{5};
    std::atomic<int> software_[3] = {{617}, {0}, {0}};

    modbus_mapping_t* mapping_ = nullptr;
    uint8_t previousCoils_[coilCount] = {};

    // Written by Stop and Restart so the listener's wait ends at once.
    int wakeFd_ = -1;
    void Wake();
    std::atomic<bool> running_{false};
    std::atomic<bool> restart_{false};
    std::atomic<bool> listenerEnded_{true};
    std::atomic<int> boundPort_{0};
    std::atomic<unsigned long long> writesApplied_{0};
    std::mutex threadMutex_;
    std::thread listener_;
};

} // namespace Modbus
