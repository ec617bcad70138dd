// Shared kit of the first-generation protocol tests: robot files, a protocol on a fresh virtual bus, bounded waits.
#pragma once

#include "foundation/RobotState.h"
#include "hardware/HardwareProtocolZELCAN.h"
#include "sim/VirtualCanHub.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ZelcanTest {

using namespace std::chrono_literals;
constexpr auto waitLimit = 5s;

// Polls cond until it holds or the limit passes.
inline bool Eventually(const std::function<bool()>& cond)
{
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A robot file with a first-generation bus section; joints given as their attribute lists.
struct BusFile {
    std::string busAttributes = "Protocol=\"ZELCAN\" CycleTimeMS=\"10\" GapMS=\"0\"";
    std::string jointsElement = "<Joints NrOfJoints=\"3\"/>";
    std::vector<std::string> joints = {
        "ID=\"16\" GearScale=\"190\" GearZero=\"32000\" CurrentScale=\"0.5\" CurrentZero=\"2\"",
        "ID=\"32\" GearScale=\"190\" GearZero=\"32000\" CurrentScale=\"0.5\" CurrentZero=\"2\"",
        "ID=\"48\" GearScale=\"190\" GearZero=\"32000\" CurrentScale=\"0.5\" CurrentZero=\"2\"",
    };

    std::string Text() const
    {
        std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n<BusConfiguration " + busAttributes + ">\n" + jointsElement + "\n";
        for (std::size_t i = 0; i < joints.size(); ++i)
            t += "<Joint" + std::to_string(i) + " " + joints[i] + "/>\n";
        return t + "</BusConfiguration>\n</Robot>\n";
    }
};

// A protocol read from file, connected to a virtual bus of its own, on a test clock.
class Bus {
public:
    explicit Bus(const BusFile& file = BusFile()) : Bus(file.Text()) {}
    explicit Bus(const std::string& text)
    {
        protocol.Init("robot", "Robots/Test", root.Write("Data/Robots/Test/Test.xml", text));
        hub.Start();
        protocol.can.SetEndpoint(hub.Endpoint());
    }
    ~Bus() { protocol.Disconnect(); }

    bool Connect()
    {
        if (!protocol.Connect())
            return false;
        // The connect frame in the log: the hub knows the controller as a peer. It goes to 0x010,
        // the first module's identifier, so it leaves the log before the test looks.
        if (!hub.WaitForFrame([](const Hardware::CanFrame& f) { return f.id == 0x010; }, waitLimit))
            return false;
        Listen();
        hub.ClearLog();
        return true;
    }

    // The cycles after connecting in which a module not yet measured is sent nothing.
    void Listen()
    {
        for (int i = 0; i < HardwareProtocolZELCAN::listenCycles; ++i)
            protocol.SetJoints(state);
    }

    // Frames of the controller to the given identifiers, in order.
    std::vector<Hardware::CanFrame> FramesTo(const std::vector<int>& ids, std::size_t atLeast)
    {
        std::vector<Hardware::CanFrame> frames;
        Eventually([&] {
            frames.clear();
            for (const auto& logged : hub.FrameLog())
                for (int id : ids)
                    if (static_cast<int>(logged.frame.id) == id)
                        frames.push_back(logged.frame);
            return frames.size() >= atLeast;
        });
        return frames;
    }

    // Waits until the last-frame table holds exactly these bytes at id.
    bool TableHolds(int id, const std::vector<int>& bytes)
    {
        return Eventually([&] {
            const CANFrameRecord r = protocol.can.GetLastRecord(id);
            if (r.length == 0)
                return false;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (r.data[i] != bytes[i])
                    return false;
            return true;
        });
    }

    TestSupport::ScratchDataRoot root;
    TestSupport::TestClock clock;
    HardwareProtocolZELCAN protocol{nullptr, clock};
    Sim::VirtualCanHub hub{Sim::VirtualCanHub::UniqueEndpoint("zelcan")};
    DataTypes::RobotState state;
};

// What the protocol printed itself: log lines (stamped "hh:mm:ss:mmm") of other threads, such as the
// CAN read loop starting, may land in the same captured output and are left out.
inline std::string WithoutLogLines(const std::string& printed)
{
    std::string kept;
    std::size_t at = 0;
    while (at < printed.size()) {
        std::size_t end = printed.find('\n', at);
        end = end == std::string::npos ? printed.size() : end + 1;
        const std::string line = printed.substr(at, end - at);
        const bool stamped = line.size() > 12 && line[2] == ':' && line[5] == ':' && line[8] == ':' &&
                             std::isdigit(static_cast<unsigned char>(line[0])) != 0;
        if (!stamped)
            kept += line;
        at = end;
    }
    return kept;
}

inline std::vector<int> Bytes(const Hardware::CanFrame& f)
{
    return std::vector<int>(f.data, f.data + f.length);
}

} // namespace ZelcanTest
