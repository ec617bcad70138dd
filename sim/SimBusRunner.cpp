#include "sim/SimBusRunner.h"

#include <cstdio>
#include <cerrno>
#include <exception>
#include <poll.h>
#include <sys/socket.h>

namespace Sim {

SimBusRunner::SimBusRunner(const std::string& endpoint, Clock& clock) : clock_(clock), peer_(endpoint) {}

SimBusRunner::~SimBusRunner()
{
    Stop();
}

SimNode& SimBusRunner::Add(std::unique_ptr<SimNode> node)
{
    node->Attach(this);
    std::lock_guard<std::mutex> lock(nodesMutex_);
    nodes_.push_back(std::move(node));
    return *nodes_.back();
}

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
    // Waits a bounded time only: the hub may itself be waiting for this peer's queue, which the
    // receive thread empties only once its node has sent. A frame the hub cannot take within that
    // time is lost, as on a saturated bus.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const ssize_t sent = ::send(peer_.Fd(), &frame, sizeof(frame), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof(frame)) || (errno != EAGAIN && errno != EWOULDBLOCK))
            return;
        pollfd wait{};
        wait.fd = peer_.Fd();
        wait.events = POLLOUT;
        ::poll(&wait, 1, 20);
    }
}

} // namespace Sim
