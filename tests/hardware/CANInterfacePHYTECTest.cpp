// The CAN interface against the virtual bus: frames out and in, the last-frame table, ages, hooks, connect and disconnect.
#include "hardware/BusSocket.h"
#include "hardware/CANInterfacePHYTEC.h"
#include "hardware/HardwareProtocolNone.h"
#include "sim/VirtualCanHub.h"
#include "sim/VirtualCanPeer.h"
#include "support/BareBusSocket.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Hardware::CanFrame;

// An upper bound, not a delay: the waits end as soon as their condition holds, so a generous limit
// costs time only in a failing test.
constexpr auto waitLimit = 5s;

// What a receive hook saw; hooks are plain function pointers, so they report here.
struct Heard {
    int id;
    int length;
    unsigned char data[8];
};

// Collects what hooks report on an interface's read thread and lets the test thread wait for it.
// The mutex guards heard_, and the methods take it themselves.
class HookRecorder {
public:
    void Add(int id, int length, const char* data)
    {
        Heard h{id, length, {}};
        // Copies all 8 bytes whatever the length, so a hook must pass a buffer of at least 8
        // readable bytes, even for an empty frame.
        std::memcpy(h.data, data, 8);
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(h);
        // Notified with the lock still held: a waiter can't return, and perhaps destroy this
        // recorder, before notify_all has finished.
        changed_.notify_all();
    }
    // Searches everything recorded since the last Clear, so it returns at once for a frame heard
    // earlier. To wait for a new frame with an identifier already seen, call Clear first or use
    // WaitForCount.
    bool WaitFor(int id, std::chrono::milliseconds limit = waitLimit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const Heard& h : heard_)
                if (h.id == id)
                    return true;
            return false;
        });
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = waitLimit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return heard_.size() >= count; });
    }
    // Returns a copy made under the lock, so callers can loop over it while the read thread goes
    // on adding.
    std::vector<Heard> All()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_.size();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};

// These outlive the single test, since the two hooks below ignore their context and have nowhere
// else to report. A test that uses them has to clear them first, or it finds the frames of the
// test before.
HookRecorder firstHeard;
HookRecorder secondHeard;

void firstHook(void*, int id, int length, const char* data, long, timespec)
{
    firstHeard.Add(id, length, data);
}
void secondHook(void*, int id, int length, const char* data, long, timespec)
{
    secondHeard.Add(id, length, data);
}
// Hears into the recorder it is given.
void recordingHook(void* context, int id, int length, const char* data, long, timespec)
{
    static_cast<HookRecorder*>(context)->Add(id, length, data);
}

// Gives each test a started hub, a connected interface with both hooks installed, and a peer that
// plays the other devices on the bus.
class CanBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        firstHeard.Clear();
        secondHeard.Clear();
        // The hub has to run before Connect, which fails when nobody listens at the endpoint. The
        // hooks go in before Connect too, so no frame can arrive without being recorded.
        hub.Start();
        can.SetEndpoint(hub.Endpoint());
        can.SetFirstCallback(&firstHook);
        can.SetSecondCallback(&secondHook);
        ASSERT_TRUE(can.Connect());
        // The connect frame tells us the controller is known to the hub.
        CanFrame hello;
        // Receiving it also takes the greeting out of the peer's queue, so Next() begins with the
        // first frame the test itself causes.
        ASSERT_TRUE(peer.Receive(&hello, waitLimit));
    }

    // The next frame the peer hears.
    CanFrame Next()
    {
        CanFrame frame;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so can't be used in a
        // function that returns a frame. After a time-out the caller gets the frame as it was
        // constructed.
        EXPECT_TRUE(peer.Receive(&frame, waitLimit));
        return frame;
    }

    // Members are destroyed in reverse order: can goes first, while the hub and the log capture
    // still exist. The hub also has to stand before the peer, whose initializer asks it for the
    // endpoint.
    TestSupport::LogCapture log;
    Sim::VirtualCanHub hub{Sim::VirtualCanHub::UniqueEndpoint("caninterface")};
    Sim::VirtualCanPeer peer{hub.Endpoint()};
    CANInterfacePHYTEC can;
};

TEST_F(CanBusTest, ConnectSendsTheGreetingFrameAndReportsOk)
{
    // This local hides the fixture's log, which is why the text checks further down go through
    // this->log.
    const auto log = hub.FrameLog();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(0x010u, log[0].frame.id);
    ASSERT_EQ(8, log[0].frame.length);
    const unsigned char expected[8] = {0x42, 0x43, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, log[0].frame.data, 8));
    EXPECT_EQ("ok", can.GetState());
    EXPECT_TRUE(this->log.Contains("....... SocketCAN connect ......"));
    EXPECT_TRUE(this->log.Contains("Connected to CAN module via SocketCAN..."));
}

// A call's arguments and what must appear on the bus for them. Bit 31 of an identifier marks the
// extended format and is expected to stay set on the wire.
struct WriteCase {
    int id;
    int length;
    std::uint32_t wireId;
    int wireLength;
};

// gtest finds this by its name and prints a failing row with it, instead of dumping the bytes of
// the struct.
void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << std::hex << "id 0x" << c.id << " length " << std::dec << c.length;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from CanBusTest.
class CanWriteTest : public CanBusTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CanWriteTest, WritesOneFrameWithClampedLengthAndMaskedIdentifier)
{
    const WriteCase c = GetParam();
    // Longer than a frame, so the row with length 12 stays inside the array, and a byte of 9 or
    // more on the wire would show a missing clamp.
    const unsigned char data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    can.WriteMessage(c.id, c.length, data);
    const CanFrame frame = Next();
    EXPECT_EQ(c.wireId, frame.id);
    ASSERT_EQ(c.wireLength, frame.length);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(i < c.wireLength ? data[i] : 0, frame.data[i]) << "byte " << i;
}

// Standard identifiers are cut to 11 bits, 0x1234 & 0x7FF = 0x234, and extended ones to 29 bits,
// 0x7FFFFFFF & 0x1FFFFFFF = 0x1FFFFFFF, with the format bit kept.
INSTANTIATE_TEST_SUITE_P(
    Frames, CanWriteTest,
    ::testing::Values(WriteCase{0x123, 3, 0x123, 3},  // unused bytes are zero
                      WriteCase{0x7FF, 8, 0x7FF, 8},
                      WriteCase{0x081, 12, 0x081, 8}, // too long: 8 bytes, nothing read beyond
                      WriteCase{0x081, -4, 0x081, 0}, // negative: an empty frame
                      WriteCase{0x1234, 2, 0x234, 2}, // standard identifiers have 11 bits
                      WriteCase{static_cast<int>(0x80000000u | 0x1ABCDEF), 1, 0x80000000u | 0x1ABCDEF, 1},
                      WriteCase{static_cast<int>(0x80000000u | 0x7FFFFFFF), 1, 0x80000000u | 0x1FFFFFFF, 1}));

TEST_F(CanBusTest, ReceivedFramesFillTheTableAndReachBothHooks)
{
    ASSERT_TRUE(peer.Send(0x021, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(peer.Send(0x021, {9, 8, 7}));
    // Satisfied by the first of the two frames already; the wait for a count of 2 is what makes
    // sure the second has been handled before the table is read.
    ASSERT_TRUE(firstHeard.WaitFor(0x021));
    ASSERT_TRUE(secondHeard.WaitFor(0x021));
    // both arrived, in order
    ASSERT_TRUE(firstHeard.WaitForCount(2));

    int length = -1;
    unsigned char data[8];
    // Reading the table right after the hook has reported relies on the record being stored before
    // the hooks are called. Keep that order in the read loop.
    const int age = can.GetLastMessage(0x021, &length, data, nullptr);
    EXPECT_LT(age, CANInterfacePHYTEC::staleAge);
    EXPECT_GE(age, 0);
    // The shorter second frame has replaced the first: length 3 and the bytes from 9 on, not the 8
    // bytes sent earlier.
    ASSERT_EQ(3, length);
    EXPECT_EQ(9, data[0]);
    EXPECT_EQ(7, data[2]);

    const auto heard = firstHeard.All();
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ(8, heard[0].length);
    EXPECT_EQ(3, heard[1].length);
}

TEST_F(CanBusTest, AnIdentifierNeverHeardLooksOldAndEmpty)
{
    int length = -1;
    // Preset to zero, so the 0x80 below must have been written by the call. An unheard identifier
    // doesn't read as zeros, which could pass for real data.
    unsigned char data[8] = {};
    EXPECT_GE(can.GetLastMessage(0x0FF, &length, data, nullptr), CANInterfacePHYTEC::staleAge);
    EXPECT_EQ(0, length);
    for (unsigned char b : data)
        EXPECT_EQ(0x80, b);
}

TEST_F(CanBusTest, FramesTheTableDoesNotKeep)
{
    // Empty (a SYNC): passed on with length 0, not kept. Above 255: passed on, not kept (0x300
    // would land on record 0 if the identifier were cut to a byte). A length field above 8: 8 bytes.
    CanFrame empty = Sim::VirtualCanPeer::Frame(0x030, {});
    CanFrame tooLong = Sim::VirtualCanPeer::Frame(0x032, {1, 2, 3, 4, 5, 6, 7, 8});
    tooLong.length = 15;
    ASSERT_TRUE(peer.Send(empty));
    ASSERT_TRUE(peer.Send(0x300, {0x55}));
    ASSERT_TRUE(peer.Send(tooLong));
    // A marker: frames arrive in order, so once a hook has heard 0x031 it has been through the
    // three before it.
    ASSERT_TRUE(peer.Send(0x031, {1}));
    ASSERT_TRUE(firstHeard.WaitFor(0x031));
    ASSERT_TRUE(secondHeard.WaitFor(0x031));

    int length = -1;
    unsigned char data[8];
    EXPECT_GE(can.GetLastMessage(0x030, &length, data), CANInterfacePHYTEC::staleAge);
    EXPECT_EQ(0, length);
    // Record 0 must still look unheard, since 0x300 & 0xFF is 0.
    EXPECT_GE(can.GetLastMessage(0x000, &length, data), CANInterfacePHYTEC::staleAge);
    EXPECT_EQ(0, length);
    // Only the length is of interest: the field said 15, and the record holds 8.
    can.GetLastMessage(0x032, &length, data);
    EXPECT_EQ(8, length);

    std::vector<int> ids, lengths;
    for (const Heard& h : firstHeard.All()) {
        ids.push_back(h.id);
        lengths.push_back(h.length);
    }
    EXPECT_EQ((std::vector<int>{0x030, 0x300, 0x032, 0x031}), ids);
    EXPECT_EQ((std::vector<int>{0, 1, 8, 1}), lengths);
    EXPECT_EQ(4u, secondHeard.Count());
}

TEST_F(CanBusTest, EachHookReachesTheContextItWasInstalledWith)
{
    // Two interfaces on one bus, one hook function: each call reaches its own installer's object.
    HookRecorder mine, theirs;
    CANInterfacePHYTEC other;
    other.SetEndpoint(hub.Endpoint());
    // Replaces the hook of an interface that is already connected; the new one takes effect
    // without a reconnect.
    can.SetFirstCallback(&recordingHook, &mine);
    other.SetFirstCallback(&recordingHook, &theirs);
    ASSERT_TRUE(other.Connect());
    // The three are the fixture's peer, can and other. Without the wait, a frame could be sent
    // before the hub knows where to deliver it for other.
    ASSERT_TRUE(hub.WaitForPeers(3, waitLimit));
    other.WriteMessage(0x041, 1, reinterpret_cast<const unsigned char*>("a")); // heard by can only
    can.WriteMessage(0x042, 1, reinterpret_cast<const unsigned char*>("b"));   // heard by other only
    ASSERT_TRUE(mine.WaitFor(0x041));
    ASSERT_TRUE(theirs.WaitFor(0x042));
    // Both interfaces hear this one, and it follows the two writes. If an interface received its
    // own frame back, that echo would be recorded by the time 0x043 is.
    ASSERT_TRUE(peer.Send(0x043, {1}));
    ASSERT_TRUE(mine.WaitFor(0x043));
    ASSERT_TRUE(theirs.WaitFor(0x043));
    for (const Heard& h : mine.All())
        EXPECT_NE(0x042, h.id);
    for (const Heard& h : theirs.All())
        EXPECT_NE(0x041, h.id);
    EXPECT_EQ(&mine, can.FirstCallback().context);
    EXPECT_EQ(&recordingHook, can.FirstCallback().function);
    other.Disconnect();
}

TEST_F(CanBusTest, IdentifiersOutsideTheTableAreRefusedWhileConnected)
{
    int length = 0;
    unsigned char data[8];
    // The table covers 0 to 255, so 256 is the first identifier beyond it. -1 would be a bad
    // index, and 0x300 would hit record 0 if cut to a byte.
    for (int id : {256, -1, 0x300}) {
        // Written out instead of EXPECT_THROW because the text of the exception is checked as
        // well.
        try {
            can.GetLastMessage(id, &length, data);
            ADD_FAILURE() << "no exception for " << id;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("invalid message id!", e.what());
        }
    }
}

TEST_F(CanBusTest, NotConnectedReadsLookStaleAndWritesSendNothing)
{
    ASSERT_TRUE(peer.Send(0x044, {1}));
    ASSERT_TRUE(firstHeard.WaitFor(0x044));
    // False is what a normal Disconnect answers, here and in the tests below; it doesn't signal a
    // failure.
    EXPECT_FALSE(can.Disconnect());
    EXPECT_EQ("error", can.GetState());

    int length = -1;
    unsigned char data[8] = {};
    // Fresh before, yet a disconnected bus never passes for a live one.
    EXPECT_GE(can.GetLastMessage(0x044, &length, data), CANInterfacePHYTEC::staleAge);
    // Neither length nor record is handed out without a connection, unlike an unheard identifier
    // on a live bus, which sets the length to 0.
    EXPECT_EQ(-1, length);
    // The same identifier throws while connected. The connection is checked before the range, so
    // polling a dead bus raises nothing.
    EXPECT_GE(can.GetLastMessage(256, &length, data), CANInterfacePHYTEC::staleAge);

    hub.ClearLog();
    can.WriteMessage(0x045, 1, data);
    ASSERT_TRUE(peer.Send(0x046, {1})); // a marker after which the write would have been logged
    ASSERT_TRUE(hub.WaitForFrames(1, waitLimit));
    for (const auto& entry : hub.FrameLog())
        EXPECT_NE(0x045u, entry.frame.id);
}

TEST_F(CanBusTest, DisconnectStopsTheReadThreadWhileFramesArrive)
{
    // Keeps the sender going until the test is done with it; atomic because two threads use it.
    std::atomic<bool> flood{true};
    std::thread sender([&] {
        Sim::VirtualCanPeer other(hub.Endpoint());
        for (std::uint8_t k = 0; flood; ++k)
            other.Send(0x060, {k});
    });
    // The checks are EXPECT while the sender runs. An ASSERT would leave the function with a
    // joinable std::thread, whose destructor ends the whole process.
    EXPECT_TRUE(firstHeard.WaitFor(0x060));
    EXPECT_FALSE(can.Disconnect());
    EXPECT_TRUE(log.Contains("SocketCAN ReadLoop has stopped..."));
    EXPECT_TRUE(log.Contains("CAN interface SocketCAN disconnected."));
    // Taken after Disconnect has returned, when the read thread must have ended. From here on the
    // count may not move.
    const std::size_t heard = firstHeard.Count();
    // Give a still-running thread every chance to show itself.
    hub.ClearLog();
    // Proves that the flood was still on the bus; an unchanged count would mean nothing on a quiet
    // one.
    EXPECT_TRUE(hub.WaitForFrames(50, waitLimit));
    EXPECT_EQ(heard, firstHeard.Count());

    flood = false;
    sender.join();

    // Connects again on a fresh socket and hears the bus again. Not under the flood: the virtual
    // bus learns the new socket from its greeting, which a full hub queue may drop.
    firstHeard.Clear();
    ASSERT_TRUE(can.Connect());
    ASSERT_TRUE(hub.WaitForFrame([](const CanFrame& f) { return f.id == 0x010; }, waitLimit, nullptr));
    ASSERT_TRUE(peer.Send(0x060, {1}));
    EXPECT_TRUE(firstHeard.WaitFor(0x060));
}

// Runs on the read thread of the interface it disconnects. A thread can't join itself, so
// Disconnect must only ask it to stop here, and the join remains for the destructor.
void disconnectingHook(void* context, int id, int length, const char* data, long, timespec)
{
    firstHeard.Add(id, length, data);
    static_cast<CANInterfacePHYTEC*>(context)->Disconnect();
}

TEST_F(CanBusTest, AHookMayDisconnectAndTheDestructorJoinsTheThread)
{
    auto own = std::make_unique<CANInterfacePHYTEC>();
    own->SetEndpoint(hub.Endpoint());
    own->SetFirstCallback(&disconnectingHook, own.get());
    ASSERT_TRUE(own->Connect());
    // Drops anything heard during the connect, so the wait below is for the frame sent next.
    firstHeard.Clear();
    ASSERT_TRUE(peer.Send(0x070, {1}));
    ASSERT_TRUE(firstHeard.WaitFor(0x070));
    own.reset(); // must neither hang nor leave a thread behind
    EXPECT_GE(log.Count("SocketCAN ReadLoop has stopped..."), 1);
}

// The hook owns its interface and destroys it, as a protocol torn down from its own hook would.
struct SelfDestroying {
    // An owning raw pointer that the hook deletes. It dangles afterwards, so nothing may use it
    // once 0x071 has been heard.
    CANInterfacePHYTEC* can;
    HookRecorder heard;
};
void destroyingHook(void* context, int id, int length, const char* data, long, timespec)
{
    auto* self = static_cast<SelfDestroying*>(context);
    // Recorded before the delete, while the interface is intact. The struct itself lives in the
    // test function and survives the hook.
    self->heard.Add(id, length, data);
    delete self->can;
}

TEST_F(CanBusTest, AHookMayDestroyItsOwnInterface)
{
    SelfDestroying self{new CANInterfacePHYTEC(), {}};
    HookRecorder second; // never reached: its interface is gone after the first hook
    self.can->SetEndpoint(hub.Endpoint());
    self.can->SetFirstCallback(&destroyingHook, &self);
    self.can->SetSecondCallback(&recordingHook, &second);
    ASSERT_TRUE(self.can->Connect());
    // The fixture's own interface counts too: with it, the peer and this one there are three. A
    // frame sent earlier could miss the new interface.
    ASSERT_TRUE(hub.WaitForPeers(3, waitLimit));
    // The stop line awaited below must come from this interface's thread.
    log.Clear();
    ASSERT_TRUE(peer.Send(0x071, {1}));
    ASSERT_TRUE(self.heard.WaitFor(0x071));
    // The read thread ends without touching the destroyed object (AddressSanitizer would say so).
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Contains("SocketCAN ReadLoop has stopped..."); }, waitLimit));
    EXPECT_EQ(1u, self.heard.Count());
    // Checked after the read loop has reported its end, so no late call can still change the
    // number.
    EXPECT_EQ(0u, second.Count());
}

TEST_F(CanBusTest, DestroyingAConnectedInterfaceStopsItsThread)
{
    auto own = std::make_unique<CANInterfacePHYTEC>();
    own->SetEndpoint(hub.Endpoint());
    own->SetFirstCallback(&firstHook);
    ASSERT_TRUE(own->Connect());
    ASSERT_TRUE(hub.WaitForPeers(3, waitLimit));
    log.Clear();
    own.reset();
    // Looked up with no waiting: the destructor joins the thread, so the line must be there as
    // soon as reset() returns.
    EXPECT_TRUE(log.Contains("SocketCAN ReadLoop has stopped..."));
}

// Each frame can be checked against itself. Its 8 bytes are equal and its length follows from
// them, so a record mixed from two frames gives itself away.
TEST_F(CanBusTest, ARecordIsNeverReadHalfWritten)
{
    std::atomic<bool> running{true};
    std::thread sender([&] {
        for (std::uint8_t k = 1; running; ++k) {
            const std::uint8_t b = k;
            CanFrame frame = Sim::VirtualCanPeer::Frame(0x050, {b, b, b, b, b, b, b, b});
            // For k = 10 the bytes are 10 and the length is 1 + 10 % 8 = 3. The reader repeats
            // this sum from the first byte.
            frame.length = static_cast<std::uint8_t>(1 + k % 8);
            peer.Send(frame);
        }
    });
    // Until the first frame is in, the record has no such relation between bytes and length, so
    // the loop must not start earlier.
    ASSERT_TRUE(firstHeard.WaitFor(0x050));
    for (int i = 0; i < 20000; ++i) {
        const CANFrameRecord record = can.GetLastRecord(0x050);
        ASSERT_EQ(0x050, record.id);
        for (int b = 1; b < 8; ++b)
            ASSERT_EQ(record.data[0], record.data[b]);
        ASSERT_EQ(1 + record.data[0] % 8, record.length);
    }
    running = false;
    sender.join();
}

// ---- endpoints ----

TEST(CanEndpointTest, TheBoardInterfaceCannotBeOpenedHereAndSaysSo)
{
    TestSupport::LogCapture log;
    CANInterfacePHYTEC can;
    can.SetEndpoint("can0");
    EXPECT_FALSE(can.Connect());
    EXPECT_EQ("error", can.GetState());
    // Without SocketCAN in the kernel the socket itself fails; with it, the missing interface.
    const std::string prefix = "Could not connect to CAN module via SocketCAN! (1) ";
    const bool noSocketCan = log.Contains(prefix + "Could not create socket: " + std::strerror(EAFNOSUPPORT));
    const bool noInterface = log.Contains(prefix + "Could not bind CAN socket: " + std::strerror(ENODEV));
    EXPECT_TRUE(noSocketCan || noInterface);
    EXPECT_FALSE(log.Contains("Connected to CAN module via SocketCAN..."));
}

TEST(CanEndpointTest, ABusWithoutAHubFailsToConnect)
{
    TestSupport::LogCapture log;
    CANInterfacePHYTEC can;
    can.SetEndpoint(Sim::VirtualCanHub::UniqueEndpoint("nobody"));
    EXPECT_FALSE(can.Connect());
    // ECONNREFUSED is what the system answers for a Unix address at which no socket is bound.
    EXPECT_TRUE(log.Contains(std::string("Could not connect to CAN module via SocketCAN! (1) Could not bind CAN socket: ") +
                             std::strerror(ECONNREFUSED)));
    can.WriteMessage(1, 1, nullptr); // harmless
}

// An unset variable and an empty one both fall back to can0. The interface takes its default
// endpoint when it is constructed, so the variable has to be set before that.
TEST(CanEndpointTest, TheEndpointComesFromTheEnvironment)
{
    ::unsetenv("VELNOR_CAN");
    EXPECT_EQ("can0", Hardware::BusEndpointFromEnvironment());
    EXPECT_EQ("can0", CANInterfacePHYTEC().Endpoint());
    ::setenv("VELNOR_CAN", "unix:@elsewhere", 1);
    EXPECT_EQ("unix:@elsewhere", CANInterfacePHYTEC().Endpoint());
    ::setenv("VELNOR_CAN", "", 1);
    EXPECT_EQ("can0", Hardware::BusEndpointFromEnvironment());
    ::unsetenv("VELNOR_CAN");
}

using TestSupport::BareBusSocket;

TEST(CanEndpointTest, ADatagramThatIsNotOneFrameIsIgnoredWithALogLine)
{
    // A bare socket in place of the hub, so odd datagrams reach the interface unfiltered.
    const std::string endpoint = Sim::VirtualCanHub::UniqueEndpoint("raw");
    const int bus = BareBusSocket(endpoint);
    ASSERT_GE(bus, 0);

    TestSupport::LogCapture log;
    firstHeard.Clear();
    CANInterfacePHYTEC can;
    can.SetEndpoint(endpoint);
    can.SetFirstCallback(&firstHook);
    // A datagram socket bound at the endpoint is enough for Connect to succeed; nothing has to
    // answer the greeting.
    ASSERT_TRUE(can.Connect());
    CanFrame hello;
    sockaddr_un controller{};
    socklen_t controllerLength = sizeof(controller);
    // Besides taking the greeting off the socket, this yields the interface's own address, the
    // only way to send datagrams back to it. One frame is exactly 16 bytes, and the reader goes by
    // that size.
    ASSERT_EQ(16, ::recvfrom(bus, &hello, sizeof(hello), 0, reinterpret_cast<sockaddr*>(&controller), &controllerLength));

    // Begins like a frame with identifier 0x33 and length 8, so a reader that accepted a wrong
    // size would report a believable frame and spoil the count of 1 below.
    const unsigned char junk[24] = {0x33, 0, 0, 0, 8};
    const CanFrame good = Sim::VirtualCanPeer::Frame(0x034, {1});
    auto to = reinterpret_cast<const sockaddr*>(&controller);
    // An empty datagram is a real one: the read returns 0 without an error. Treating 0 as a
    // failure would log a stale errno, which the check for "failed: Success" rules out.
    ASSERT_EQ(0, ::sendto(bus, junk, 0, 0, to, controllerLength));
    ASSERT_EQ(5, ::sendto(bus, junk, 5, 0, to, controllerLength));
    ASSERT_EQ(24, ::sendto(bus, junk, 24, 0, to, controllerLength));
    // The one valid frame goes last, so hearing it means the three before it have been dealt with.
    ASSERT_EQ(16, ::sendto(bus, &good, sizeof(good), 0, to, controllerLength));
    ASSERT_TRUE(firstHeard.WaitFor(0x034));
    EXPECT_EQ(1u, firstHeard.Count());
    EXPECT_TRUE(log.Contains("SocketCAN ReadLoop: ignored an empty datagram"));
    EXPECT_FALSE(log.Contains("SocketCAN ReadLoop: read() failed: Success"));
    EXPECT_TRUE(log.Contains("SocketCAN ReadLoop: ignored a datagram of 5 bytes"));
    EXPECT_TRUE(log.Contains("SocketCAN ReadLoop: ignored a datagram of 24 bytes"));
    can.Disconnect();
    ::close(bus);
}

TEST(CanEndpointTest, AFullBusQueuesFramesInOrderAndTheCycleLosesTheRestWithoutWaiting)
{
    // A bare socket that reads nothing stands for a bus that takes no more frames.
    const std::string endpoint = Sim::VirtualCanHub::UniqueEndpoint("stuck");
    const int bus = BareBusSocket(endpoint);
    ASSERT_GE(bus, 0);

    TestSupport::LogCapture log;
    HardwareProtocolNone protocol(nullptr);
    // The protocol owns the interface. The test goes through it because the overflow must also
    // show up in the protocol's error text.
    CANInterfacePHYTEC& can = protocol.can;
    can.SetEndpoint(endpoint);
    ASSERT_TRUE(can.Connect());
    CanFrame hello;
    // Removes the greeting, so the first frame read back at the end is number 0.
    ASSERT_EQ(16, ::recv(bus, &hello, sizeof(hello), 0));
    EXPECT_FALSE(can.TransmitLostRecently());

    // The writes of the control cycle's thread: with a time-out per frame on a full queue these
    // would take minutes; they return at once and lose what does not fit.
    constexpr int written = 2000;
    std::thread cycle([&] {
        // The setting belongs to the calling thread, hence a thread of its own for the writes; the
        // test's main thread keeps the normal behaviour.
        CANInterfacePHYTEC::NeverWaitOnThisThread(true);
        for (int i = 0; i < written; ++i) {
            // The frame carries its number, low byte first: 300 is sent as 44 and 1, read back as
            // 44 + 1 * 256.
            const unsigned char data[2] = {static_cast<unsigned char>(i & 0xff), static_cast<unsigned char>(i >> 8)};
            can.WriteMessage(0x123, 2, data);
        }
    });
    cycle.join();
    const auto lost = static_cast<int>(can.LostTransmitFrames());
    EXPECT_GT(lost, 0);
    // At least a full transmit queue must have been kept. The socket's own buffer takes some
    // frames as well, so the exact number lost isn't fixed.
    EXPECT_LE(lost, written - static_cast<int>(CANInterfacePHYTEC::transmitQueueMax));
    EXPECT_TRUE(can.TransmitLostRecently());
    EXPECT_TRUE(log.ContainsPart("SocketCAN: frame 0x123 could not be queued, the bus does not take the traffic ("));
    // The cycle sees it as a bus fault.
    EXPECT_EQ(protocol.GetErrorShort(), "CANTxOverflow");

    // Once the bus takes frames again, the ones kept arrive complete and in order.
    timeval patience{};
    // Bounds each recv below, so a frame that never comes fails the test instead of blocking it
    // for good.
    patience.tv_sec = 5;
    ::setsockopt(bus, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    for (int i = 0; i < written - lost; ++i) {
        CanFrame frame;
        ASSERT_EQ(16, ::recv(bus, &frame, sizeof(frame), 0)) << "frame " << i;
        // Nothing was read during the writes, so once the queue was full it stayed full and the
        // losses are the last frames. The ones kept must therefore count up from 0 without a gap.
        ASSERT_EQ(frame.data[0] | (frame.data[1] << 8), i);
    }
    can.Disconnect();
    ::close(bus);
}

TEST(CanEndpointTest, UnixEndpointForms)
{
    std::string bytes;
    EXPECT_TRUE(Hardware::ParseUnixEndpoint("unix:@bus", &bytes));
    // The @ stands for a leading zero byte, which marks an abstract socket address. The length 4
    // is needed because a std::string built from the bare literal would stop at that byte and be
    // empty.
    EXPECT_EQ(std::string("\0bus", 4), bytes);
    EXPECT_TRUE(Hardware::ParseUnixEndpoint("unix:/tmp/bus", &bytes));
    EXPECT_EQ("/tmp/bus", bytes);
    // The prefix must be followed by @ and a name, or by a path that starts with a slash.
    for (const char* bad : {"can0", "unix:", "unix:@", "unix:bus", "unix"})
        EXPECT_FALSE(Hardware::ParseUnixEndpoint(bad, &bytes)) << bad;
    // The path has to fit into sun_path of sockaddr_un, 108 bytes on Linux; this one has 201
    // characters.
    EXPECT_FALSE(Hardware::ParseUnixEndpoint("unix:/" + std::string(200, 'x'), &bytes));
}

} // namespace
