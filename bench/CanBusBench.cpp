// The virtual CAN bus: round trip controller -> hub -> module -> hub -> controller, and frames per second through the hub.
#include "hardware/CANInterfacePHYTEC.h"
#include "sim/VirtualCanHub.h"
#include "sim/VirtualCanPeer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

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
        const long before = answers.load(std::memory_order_acquire);
        can.WriteMessage(0x101, 1, data);
        while (answers.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        ++data[0];
    }
    can.Disconnect();
}
BENCHMARK(BM_RoundTripThroughHub)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FramesThroughHub(benchmark::State& state)
{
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
        while (sent - received.load(std::memory_order_acquire) >= window)
            std::this_thread::yield();
        sender.Send(frame);
        ++sent;
    }
    while (received.load() < sent - static_cast<long>(hub.OverrunCount()))
        std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
    state.counters["overruns"] = static_cast<double>(hub.OverrunCount());
}
BENCHMARK(BM_FramesThroughHub)->Arg(1)->Arg(8)->UseRealTime();

} // namespace
