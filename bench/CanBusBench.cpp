// The virtual CAN bus: round trip controller -> hub -> module -> hub -> controller, and frames per second through the hub.
#include "hardware/BusSocket.h"
#include "hardware/CANInterfacePHYTEC.h"
#include "sim/VirtualCanHub.h"
#include "sim/VirtualCanPeer.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Lives outside the benchmark because the plain callback function gets no capture. It is never
// reset, so a reader compares against a snapshot instead of expecting a start at zero.
std::atomic<long> answers{0};

void countAnswer(void*, int id, int, const char*, long, timespec)
{
    if (id == 0x181)
        answers.fetch_add(1, std::memory_order_release);
}

void BM_RoundTripThroughHub(benchmark::State& state)
{
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("bench"));
    hub.SetLogging(false);
    hub.Start();
    Sim::VirtualCanPeer module(hub.Endpoint());
    // The module's side of the round trip: a request 0x101 is answered with 0x181 carrying the
    // request's first byte, and other ids are ignored.
    module.StartReceiving([&module](const Hardware::CanFrame& f) {
        if (f.id == 0x101)
            module.Send(0x181, {f.data[0]});
    });
    CANInterfacePHYTEC can;
    can.SetEndpoint(hub.Endpoint());
    can.SetFirstCallback(&countAnswer);
    if (!can.Connect()) {
        state.SkipWithError("could not connect to the hub");
        return;
    }
    unsigned char data[8] = {};
    for (auto _ : state) {
        // The snapshot must come before the write. Taken afterwards, it could already include a
        // fast answer, and the loop below would wait for one more that nobody sends.
        const long before = answers.load(std::memory_order_acquire);
        can.WriteMessage(0x101, 1, data);
        while (answers.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        // Varies the payload from one request to the next, wrapping from 255 to 0; the wait looks
        // only at the id, not at this byte.
        ++data[0];
    }
    can.Disconnect();
}
BENCHMARK(BM_RoundTripThroughHub)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FramesThroughHub(benchmark::State& state)
{
    // The most frames that may be sent but not yet received. With 1 each frame waits for the one
    // before it; with 8 the hub has a queue to work on.
    const long window = state.range(0);
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("bench"));
    hub.SetLogging(false);
    hub.Start();
    Sim::VirtualCanPeer sender(hub.Endpoint());
    Sim::VirtualCanPeer receiver(hub.Endpoint());
    std::atomic<long> received{0};
    receiver.StartReceiving([&](const Hardware::CanFrame&) { received.fetch_add(1, std::memory_order_release); });
    hub.WaitForPeers(2, std::chrono::seconds(5));
    const auto frame = Sim::VirtualCanPeer::Frame(0x200, {1, 2, 3, 4, 5, 6, 7, 8});
    long sent = 0;
    for (auto _ : state) {
        // With window 8, sent 10 and received 2, the difference is 8 and the sender waits; the
        // third arrival makes it 7 and lets the next frame go.
        while (sent - received.load(std::memory_order_acquire) >= window)
            std::this_thread::yield();
        sender.Send(frame);
        ++sent;
    }
    // Drains the frames still on their way, outside the timed loop. Frames the hub counted as
    // overruns never arrive, so 1000 sent with 3 overruns waits for 997.
    while (received.load() < sent - static_cast<long>(hub.OverrunCount()))
        std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
    state.counters["overruns"] = static_cast<double>(hub.OverrunCount());
}
BENCHMARK(BM_FramesThroughHub)->Arg(1)->Arg(8)->UseRealTime();

// Eight peers as on a robot bus (the controller and seven modules): one sends, every other one
// hears every frame on a bare socket read by a thread of its own, so the figure is the hub's.
// Frames per second through the hub, each delivered to seven peers.
void BM_FramesThroughHubEightPeers(benchmark::State& state)
{
    const long window = state.range(0);
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("bench"));
    hub.SetLogging(false);
    hub.Start();
    Sim::VirtualCanPeer sender(hub.Endpoint());
    constexpr int receiverCount = 7;
    std::atomic<long> heard[receiverCount] = {};
    std::atomic<bool> stop{false};
    std::vector<std::thread> receivers;
    std::vector<int> sockets;
    for (int i = 0; i < receiverCount; ++i) {
        const int fd = Hardware::OpenBusSocket(hub.Endpoint());
        ::send(fd, "", 0, MSG_NOSIGNAL);  // greets the hub
        // 100 ms, after which a silent read returns and the thread looks at stop again; a read
        // without limit could block the join at the end.
        timeval patience{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        sockets.push_back(fd);
        receivers.emplace_back([fd, count = &heard[i], &stop] {
            Hardware::CanFrame frame;
            while (!stop.load()) {
                if (::recv(fd, &frame, sizeof(frame), 0) == static_cast<ssize_t>(sizeof(frame)))
                    count->fetch_add(1, std::memory_order_release);
            }
        });
    }
    hub.WaitForPeers(receiverCount + 1, std::chrono::seconds(5));
    // The slowest receiver sets the pace: a frame leaves the window only once all seven have
    // counted it.
    auto lowest = [&] {
        long low = heard[0].load(std::memory_order_acquire);
        for (auto& c : heard)
            low = std::min(low, c.load(std::memory_order_acquire));
        return low;
    };
    const auto frame = Sim::VirtualCanPeer::Frame(0x200, {1, 2, 3, 4, 5, 6, 7, 8});
    long sent = 0;
    for (auto _ : state) {
        while (sent - lowest() >= window)
            std::this_thread::yield();
        sender.Send(frame);
        ++sent;
    }
    // Bounds the drain, so a receiver that stays short of the expected count cannot hold up the
    // end of the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lowest() < sent - static_cast<long>(hub.OverrunCount()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Stop, join, then close: a descriptor closed earlier could be reused while its thread still
    // reads from it.
    stop = true;
    for (auto& t : receivers)
        t.join();
    for (int fd : sockets)
        ::close(fd);
    // A frame counts once, not once per receiver.
    state.SetItemsProcessed(state.iterations());
    state.counters["overruns"] = static_cast<double>(hub.OverrunCount());
}
BENCHMARK(BM_FramesThroughHubEightPeers)->Arg(8)->Arg(64)->UseRealTime();

} // namespace
