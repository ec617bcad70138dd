/*
 * Frames reach the nodes on the peer's receive thread and ticks on ticker_, both timed by the same
 * clock_. Each round walks a copy of the node list, so nodes can be added while the bus runs. Stop
 * ends only the ticker, not reception.
 */
#include "sim/SimBusRunner.h"

#include <cstdio>
#include <exception>

namespace Sim {

SimBusRunner::SimBusRunner(const std::string& endpoint, Clock& clock) : clock_(clock), peer_(endpoint) {}

SimBusRunner::~SimBusRunner()
{
    Stop();
}

SimNode& SimBusRunner::Add(std::unique_ptr<SimNode> node)
{
    // Attached before it is listed, so a node that answers its very first frame already has a bus
    // to send on.
    node->Attach(this);
    std::lock_guard<std::mutex> lock(nodesMutex_);
    nodes_.push_back(std::move(node));
    return *nodes_.back();
}

// The lock covers only the copying, so a slow node does not hold up Add. The pointers stay valid
// because nodes_ only grows while the runner lives.
std::vector<SimNode*> SimBusRunner::snapshot() const
{
    std::lock_guard<std::mutex> lock(nodesMutex_);
    std::vector<SimNode*> nodes;
    nodes.reserve(nodes_.size());
    for (const auto& node : nodes_)
        nodes.push_back(node.get());
    return nodes;
}

void SimBusRunner::Start(std::chrono::milliseconds tick)
{
    if (ticker_.joinable())
        return;
    peer_.StartReceiving([this](const Hardware::CanFrame& frame) {
        const Clock::MonotonicTime now = clock_.MonotonicNow();
        for (SimNode* node : snapshot())
            node->OnFrame(frame, now);
    });
    ticker_ = std::thread([this, tick] {
        while (!stop_) {
            // An exception leaving the thread function would end the process. Caught here, it
            // costs the nodes after the failing one this tick only.
            try {
                const Clock::MonotonicTime now = clock_.MonotonicNow();
                for (SimNode* node : snapshot())
                    node->OnTick(now);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "SimBusRunner: tick failed: %s\n", e.what());
            }
            std::this_thread::sleep_for(tick);
        }
    });
}

void SimBusRunner::Stop()
{
    stop_ = true;
    if (ticker_.joinable())
        ticker_.join();
}

void SimBusRunner::Send(const Hardware::CanFrame& frame)
{
    peer_.Send(frame);
}

} // namespace Sim
