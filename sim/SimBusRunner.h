// Runs a set of simulated nodes as one peer of the virtual CAN bus: hands them every frame and ticks them.
#pragma once

#include "sim/SimNode.h"
#include "sim/VirtualCanPeer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Sim {

// The nodes share one peer, so they do not hear each other's frames, only those of other peers
// (the controller, a test's own peer).
class SimBusRunner : public SimBus {
public:
    // clock: the simulation's time (a test clock makes referencing, silence and periodic frames
    // follow the test). Throws std::runtime_error when the hub cannot be reached.
    explicit SimBusRunner(const std::string& endpoint, Clock& clock = Clock::System());
    ~SimBusRunner() override;
    SimBusRunner(const SimBusRunner&) = delete;
    SimBusRunner& operator=(const SimBusRunner&) = delete;

    // Takes the node over; it hears frames from the next one on. Returns it for the test's hooks.
    template <class Node, class... Args>
    Node& Add(Args&&... args)
    {
        auto node = std::make_unique<Node>(std::forward<Args>(args)...);
        Node& ref = *node;
        Add(std::unique_ptr<SimNode>(std::move(node)));
        return ref;
    }
    SimNode& Add(std::unique_ptr<SimNode> node);

    // Starts receiving and ticking (every tick of real time).
    void Start(std::chrono::milliseconds tick = std::chrono::milliseconds(5));
    void Stop();

    void Send(const Hardware::CanFrame& frame) override;
    Clock& SimClock() override { return clock_; }

private:
    std::vector<SimNode*> snapshot() const;

    Clock& clock_;
    mutable std::mutex nodesMutex_;
    std::vector<std::unique_ptr<SimNode>> nodes_;
    // After the nodes, so its receive thread has ended before they go.
    VirtualCanPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread ticker_;
};

} // namespace Sim
