// The virtual bus hub: forwarding to every peer but the sender, the frame log, lost and delayed frames, dead peers.
#include "sim/VirtualCanHub.h"
#include "sim/VirtualCanPeer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Hardware::CanFrame;
using Sim::VirtualCanHub;
using Sim::VirtualCanPeer;

// Bounds each blocking wait, so that a frame that never comes fails the test and does not hang it.
constexpr auto waitLimit = 5s;

// Members are built in the order declared, so the hub and its endpoint exist before the peers that
// use it, and the peers are destroyed before the hub. SetUp returns only when the hub knows all
// three, so no test sends to a bus with a peer still missing.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub.Start();
        ASSERT_TRUE(hub.WaitForPeers(3, waitLimit));
    }
    VirtualCanHub hub{VirtualCanHub::UniqueEndpoint("hub")};
    VirtualCanPeer a{hub.Endpoint()};
    VirtualCanPeer b{hub.Endpoint()};
    VirtualCanPeer c{hub.Endpoint()};
};

TEST_F(HubTest, AFrameReachesEveryOtherPeerButNeverItsSender)
{
    ASSERT_TRUE(a.Send(0x101, {1, 2}));
    CanFrame frame;
    ASSERT_TRUE(b.Receive(&frame, waitLimit));
    EXPECT_EQ(0x101u, frame.id);
    EXPECT_EQ(2, frame.length);
    EXPECT_EQ(2, frame.data[1]);
    ASSERT_TRUE(c.Receive(&frame, waitLimit));
    EXPECT_EQ(0x101u, frame.id);

    // The sender's next frame is b's answer, not its own.
    ASSERT_TRUE(b.Send(0x102, {}));
    ASSERT_TRUE(a.Receive(&frame, waitLimit));
    EXPECT_EQ(0x102u, frame.id);
}

TEST_F(HubTest, TheLogKeepsOrderSenderAndTime)
{
    ASSERT_TRUE(a.Send(0x1, {}));
    ASSERT_TRUE(b.Send(0x2, {}));
    CanFrame frame;
    // c takes in both earlier frames before it sends, which puts 0x3 behind them in the log.
    ASSERT_TRUE(c.Receive(&frame, waitLimit));
    ASSERT_TRUE(c.Receive(&frame, waitLimit));
    ASSERT_TRUE(c.Send(0x3, {}));
    ASSERT_TRUE(hub.WaitForFrames(3, waitLimit));
    const auto log = hub.FrameLog();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(0x1u, log[0].frame.id);
    EXPECT_EQ(0x3u, log[2].frame.id);
    // The numbers 0, 1 and 2 follow the order in which the fixture builds a, b and c; rearranging
    // those members would change them.
    EXPECT_EQ(0, log[0].sender);
    EXPECT_EQ(1, log[1].sender);
    EXPECT_EQ(2, log[2].sender);
    // Equal times are allowed, since two frames can fall within one tick of the clock.
    EXPECT_LE(log[0].time, log[1].time);
    EXPECT_LE(log[1].time, log[2].time);
    VirtualCanHub::LoggedFrame found;
    // The frame was logged before this call, so the search has to cover past frames and not just
    // new ones.
    EXPECT_TRUE(hub.WaitForFrame([](const CanFrame& f) { return f.id == 0x2; }, waitLimit, &found));
    EXPECT_EQ(1, found.sender);
}

TEST_F(HubTest, ADroppedFrameIsLoggedButNeverDelivered)
{
    hub.SetDropRule([](const CanFrame& f) { return f.id == 0x200; });
    ASSERT_TRUE(a.Send(0x200, {1}));
    // The second frame serves as a marker. When b's first frame is 0x201, the earlier 0x200 was
    // not delivered ahead of it, and the test need not sit through a timeout to show that.
    ASSERT_TRUE(a.Send(0x201, {1}));
    CanFrame frame;
    ASSERT_TRUE(b.Receive(&frame, waitLimit));
    EXPECT_EQ(0x201u, frame.id);
    const auto log = hub.FrameLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_TRUE(log[0].dropped);
    EXPECT_FALSE(log[1].dropped);
}

TEST_F(HubTest, ADelayedFrameIsOvertakenByLaterOnes)
{
    // Frame 0x300 is held for 50000 µs, or 50 ms, and others pass at once. The gap has to be
    // clearly longer than the time a needs to send its second frame.
    hub.SetDelayRule([](const CanFrame& f) { return f.id == 0x300 ? std::chrono::microseconds(50000) : std::chrono::microseconds(0); });
    ASSERT_TRUE(a.Send(0x300, {1}));
    ASSERT_TRUE(a.Send(0x301, {1}));
    CanFrame first, second;
    ASSERT_TRUE(b.Receive(&first, waitLimit));
    ASSERT_TRUE(b.Receive(&second, waitLimit));
    EXPECT_EQ(0x301u, first.id);
    EXPECT_EQ(0x300u, second.id);
}

TEST_F(HubTest, APeerThatIsGoneIsForgottenAndTheRestGoOn)
{
    auto gone = std::make_unique<VirtualCanPeer>(hub.Endpoint());
    // Waiting for the fourth peer makes sure that the hub has registered it; otherwise the test
    // could pass without the hub ever having had anything to forget.
    ASSERT_TRUE(hub.WaitForPeers(4, waitLimit));
    gone.reset();
    // Gives the hub a frame to forward while the departed peer may still be on its list. b and c
    // must get it all the same.
    ASSERT_TRUE(a.Send(0x400, {1}));
    CanFrame frame;
    ASSERT_TRUE(b.Receive(&frame, waitLimit));
    ASSERT_TRUE(c.Receive(&frame, waitLimit));
    // The hub may reach the gone peer after the others: give it the same bounded time.
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (hub.PeerCount() != 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(3, hub.PeerCount());
}

TEST_F(HubTest, AModuleAnswersFromItsOwnThread)
{
    // The handler sends from b's receiving thread while the test thread waits in a.Receive.
    // Turning 41 into 42 shows that the answer was made from the request, and since 0x501 is not
    // 0x500, an answer cannot set off another one.
    b.StartReceiving([this](const CanFrame& f) {
        if (f.id == 0x500)
            b.Send(0x501, {static_cast<std::uint8_t>(f.data[0] + 1)});
    });
    ASSERT_TRUE(a.Send(0x500, {41}));
    CanFrame frame;
    ASSERT_TRUE(a.Receive(&frame, waitLimit));
    EXPECT_EQ(0x501u, frame.id);
    EXPECT_EQ(42, frame.data[0]);
}

TEST_F(HubTest, APeerThatNeverReadsDoesNotHoldUpTheOthers)
{
    // c hears everything and reads nothing, as a node that is busy or stuck; on a real bus the
    // others go on unhindered, so here too every frame reaches b, one after the other.
    constexpr int frames = 2000;
    // Sending and receiving alternate, so b never falls behind while unread frames for c pile up.
    // The payload is one byte and wraps: k = 300 is sent as 44, and the check casts k in the same
    // way.
    for (int k = 0; k < frames; ++k) {
        ASSERT_TRUE(a.Send(0x600, {static_cast<std::uint8_t>(k)}));
        CanFrame frame;
        ASSERT_TRUE(b.Receive(&frame, waitLimit)) << "frame " << k;
        ASSERT_EQ(static_cast<std::uint8_t>(k), frame.data[0]) << "frame " << k;
    }
    // Being slow is not the same as being gone: c must still be counted after 2000 unread frames.
    EXPECT_EQ(3, hub.PeerCount());
}

TEST_F(HubTest, BurstsFromTwoPeersReachTheOthersCompleteAndEachInItsOrder)
{
    // Frames taken from the socket many at a time still go to everyone but their own sender.
    constexpr int frames = 500;
    // The running number is split into low and high byte, as 500 does not fit into one: k = 300
    // travels as 44 and 1, and sequence puts it together again as 44 + 256.
    auto burst = [](VirtualCanPeer& peer, std::uint32_t id) {
        for (int k = 0; k < frames; ++k) {
            ASSERT_TRUE(peer.Send(id, {static_cast<std::uint8_t>(k & 0xff), static_cast<std::uint8_t>(k >> 8)}));
        }
    };
    std::thread first([&] { burst(a, 0x610); });
    std::thread second([&] { burst(b, 0x620); });
    // No peer reads until both bursts are over, so 1000 frames for c and 500 each for a and b have
    // to be kept waiting without loss.
    first.join();
    second.join();
    auto sequence = [](const CanFrame& f) { return f.data[0] | (f.data[1] << 8); };
    int nextA = 0;
    int nextB = 0;
    for (int k = 0; k < 2 * frames; ++k) {
        CanFrame frame;
        ASSERT_TRUE(c.Receive(&frame, waitLimit)) << "frame " << k;
        // The two bursts may interleave in any way, so each id has its own counter. An unknown id
        // fails the next check before a counter moves.
        int& next = frame.id == 0x610u ? nextA : nextB;
        ASSERT_TRUE(frame.id == 0x610u || frame.id == 0x620u);
        ASSERT_EQ(sequence(frame), next++);
    }
    // a and b must each hold exactly the other's 500 frames in order; an echo of a peer's own
    // frame would fail the id check.
    for (VirtualCanPeer* peer : {&a, &b}) {
        const std::uint32_t other = peer == &a ? 0x620u : 0x610u;
        for (int k = 0; k < frames; ++k) {
            CanFrame frame;
            ASSERT_TRUE(peer->Receive(&frame, waitLimit)) << "frame " << k;
            ASSERT_EQ(frame.id, other);
            ASSERT_EQ(sequence(frame), k);
        }
    }
}

TEST(HubEndpointTest, APathEndpointServesAndIsRemovedAfterwards)
{
    // The process ID in the name keeps test runs at the same time from meeting on one socket file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("velnor-hub-" + std::to_string(::getpid()) + ".sock");
    {
        // The inner block ends the lives of both peers and then of the hub before the last check.
        // The check inside it shows that the file did exist, so its absence afterwards means that
        // it was removed.
        VirtualCanHub hub("unix:" + path.string());
        hub.Start();
        VirtualCanPeer a(hub.Endpoint());
        VirtualCanPeer b(hub.Endpoint());
        ASSERT_TRUE(hub.WaitForPeers(2, waitLimit));
        ASSERT_TRUE(a.Send(0x7, {7}));
        CanFrame frame;
        ASSERT_TRUE(b.Receive(&frame, waitLimit));
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HubEndpointTest, OtherEndpointsAreRefused)
{
    EXPECT_THROW(VirtualCanHub("can0"), std::runtime_error);
    const std::string taken = VirtualCanHub::UniqueEndpoint("taken");
    // first must stay alive while the second hub is built, because it is what holds the endpoint.
    // Both refusals come from the constructor, before any Start.
    VirtualCanHub first(taken);
    EXPECT_THROW(VirtualCanHub second(taken), std::runtime_error);
}

} // namespace
