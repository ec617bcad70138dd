// One simulated node of the virtual CAN bus (joint module, I/O module, supply, later drives), run by a SimBusRunner.
#pragma once

#include "foundation/Clock.h"
#include "hardware/CanFrame.h"

#include <mutex>

namespace Sim {

// What a node may do on the bus: send frames, read the time of the simulation.
class SimBus {
public:
    virtual ~SimBus() = default;
    virtual void Send(const Hardware::CanFrame& frame) = 0;
    virtual Clock& SimClock() = 0;
};

// A node hears every frame the controller (or any other peer) sends, and is ticked regularly for
// what it sends on its own. Runner calls and test hooks come from different threads: every node
// guards its state with mutex_.
class SimNode {
public:
    virtual ~SimNode() = default;

    // Called by the runner when the node is added.
    void Attach(SimBus* bus) { bus_ = bus; }

    virtual void OnFrame(const Hardware::CanFrame& frame, Clock::MonotonicTime now) = 0;
    virtual void OnTick(Clock::MonotonicTime /*now*/) {}

protected:
    void Send(const Hardware::CanFrame& frame)
    {
        if (bus_ != nullptr)
            bus_->Send(frame);
    }
    Clock::MonotonicTime Now() const { return bus_ != nullptr ? bus_->SimClock().MonotonicNow() : Clock::MonotonicTime{}; }

    mutable std::mutex mutex_;

private:
    SimBus* bus_ = nullptr;
};

} // namespace Sim
