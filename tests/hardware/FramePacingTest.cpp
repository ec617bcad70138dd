// The pauses between a period's frames on the bus, on the test's own clock: each frame goes out at
// its own deadline counted from the period's start, a late wake-up never adds up, and a
// deadline already past is not waited for.
#include "foundation/RobotState.h"
#include "hardware/HardwareProtocolZELCAN.h"
#include "hardware/FramePacer.h"
#include "hardware/HardwareProtocolZELCANV2.h"
#include "sim/VirtualCanHub.h"
#include "support/BareBusSocket.h"
#include "support/ScratchDataRoot.h"
#include "support/TestClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Hardware::CanFrame;
using Us = std::chrono::microseconds;

// Time moves only when slept on; each sleep wakes the next scripted lateness after its deadline, as
// a loaded machine wakes a sleeper. Before each sleep, every frame the controller has put on the
// bare bus since the last one is stamped with the time it went out (the clock stands still
// between sleeps, and a sent datagram is queued when its send returns).
class LateWakingClock : public Clock {
public:
    struct Wait {
        Us at;       // when the wait began, from the clock's start
        Us deadline; // what it waited for
        std::size_t framesBefore;
    };
    struct SentFrame {
        Us at;
        CanFrame frame;
    };

    LateWakingClock(int bus, std::vector<Us> lateness) : bus_(bus), lateness_(std::move(lateness)) {}

    MonotonicTime MonotonicNow() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return origin_ + now_;
    }
    RealTime RealTimeNow() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return RealTime() + std::chrono::hours(500000) + now_;
    }
    void SleepFor(std::chrono::nanoseconds duration) override { SleepUntil(MonotonicNow() + duration); }
    void SleepUntil(MonotonicTime deadline) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collectLocked();
        const Us until = std::chrono::duration_cast<Us>(deadline - origin_);
        waits_.push_back({now_, until, sent_.size()});
        if (until > now_) {
            const Us late = next_ < lateness_.size() ? lateness_[next_] : Us(0);
            ++next_;
            now_ = until + late;
        }
    }

    Us Now() const { return std::chrono::duration_cast<Us>(MonotonicNow() - origin_); }
    // The controller's own work takes this long.
    void Advance(Us duration)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collectLocked();
        now_ += duration;
    }
    std::vector<Wait> Waits() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }
    // The frames sent so far, each with when it went out.
    std::vector<SentFrame> Sent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collectLocked();
        return sent_;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collectLocked();
        sent_.clear();
        waits_.clear();
        next_ = 0;
    }

private:
    void collectLocked()
    {
        CanFrame frame;
        while (::recv(bus_, &frame, sizeof(frame), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(frame)))
            sent_.push_back({now_, frame});
    }

    const int bus_;
    const std::vector<Us> lateness_;
    mutable std::mutex mutex_;
    const MonotonicTime origin_ = MonotonicTime() + std::chrono::hours(1000);
    Us now_{0};
    std::size_t next_ = 0;
    std::vector<Wait> waits_;
    std::vector<SentFrame> sent_;
};

struct PacingCase {
    std::string name;
    const char* protocol; // "ZELCAN" or "ZELCANV2"
    std::vector<Us> lateness;
    // The cycle's work between the period's start and its frames; 0: the frames start the period.
    Us workBefore;
    // Expected: when each frame of the period goes out, from the period's start.
    std::vector<Us> frameAt;
    Us end; // when the period's pauses are over
};

void PrintTo(const PacingCase& c, std::ostream* os)
{
    *os << c.name;
}

// Three joint modules (16, 32, 48) 0.5 ms apart, as the demo's gantry; the second generation
// with a DIO module (0x90) behind them.
std::string RobotFile(const std::string& protocol)
{
    std::string t = "<?xml version=\"1.0\"?>\n<Robot>\n<BusConfiguration Protocol=\"" + protocol +
                    "\" CycleTimeMS=\"10\" GapMS=\"0.5\">\n<Joints NrOfJoints=\"3\"/>\n";
    for (int i = 0; i < 3; ++i)
        t += "<Joint" + std::to_string(i) + " ID=\"" + std::to_string(16 * (i + 1)) +
             "\" GearScale=\"50\" GearZero=\"32000\" GearPlay=\"0\" GearPlayInc=\"0\" CurrentScale=\"1\" "
             "CurrentZero=\"0\"/>\n";
    return t + "</BusConfiguration>\n<Referencing Mandatory=\"false\"/>\n</Robot>\n";
}

class FramePacing : public ::testing::TestWithParam<PacingCase> {
protected:
    void SetUp() override
    {
        bus_ = TestSupport::BareBusSocket(endpoint_);
        ASSERT_GE(bus_, 0);
        clock_ = std::make_unique<LateWakingClock>(bus_, GetParam().lateness);
        const std::string path = root_.Write("Data/Robots/Test.xml", RobotFile(GetParam().protocol));
        if (std::string(GetParam().protocol) == "ZELCAN") {
            protocol_ = std::make_unique<HardwareProtocolZELCAN>(nullptr, *clock_);
        } else {
            protocol_ = std::make_unique<HardwareProtocolZELCANV2>(nullptr, *clock_);
        }
        protocol_->Init("robot", "Test", path);
        if (std::string(GetParam().protocol) == "ZELCANV2")
            protocol_->InitDIOModules(0x90);
        protocol_->can.SetEndpoint(endpoint_);
        ASSERT_TRUE(protocol_->Connect());
        // The first-generation protocol listens a few periods before it sends to a module.
        for (int i = 0; i < HardwareProtocolZELCAN::listenCycles; ++i)
            protocol_->SetJoints(state_);
    }
    void TearDown() override
    {
        if (protocol_)
            protocol_->Disconnect();
        protocol_.reset();
        if (bus_ >= 0)
            ::close(bus_);
    }

    const std::string endpoint_ = Sim::VirtualCanHub::UniqueEndpoint("pacing");
    TestSupport::ScratchDataRoot root_;
    int bus_ = -1;
    std::unique_ptr<LateWakingClock> clock_;
    std::unique_ptr<HardwareProtocol> protocol_;
    DataTypes::RobotState state_;
};

TEST_P(FramePacing, EachFrameGoesAtItsOwnDeadlineFromThePeriodsStart)
{
    const PacingCase& c = GetParam();
    const Us gap = 500us;
    for (int period = 0; period < 2; ++period) {
        clock_->Forget();
        const Us start = clock_->Now();
        if (c.workBefore.count() > 0) {
            protocol_->BeginPeriod();
            clock_->Advance(c.workBefore);
        }
        protocol_->SetJoints(state_);
        const auto sent = clock_->Sent();
        std::vector<int> ids;
        for (const auto& s : sent)
            ids.push_back(static_cast<int>(s.frame.id));
        const std::vector<int> order = std::string(c.protocol) == "ZELCAN" ? std::vector<int>{16, 32, 48}
                                                                           : std::vector<int>{16, 32, 48, 0x90};
        ASSERT_EQ(ids, order) << "period " << period;
        for (std::size_t k = 0; k < sent.size(); ++k) {
            EXPECT_GE(sent[k].at - start, gap * static_cast<long>(k)) << "frame " << k << " before its deadline";
            EXPECT_EQ(sent[k].at - start, c.frameAt[k]) << "frame " << k;
        }
        for (const auto& w : clock_->Waits()) {
            // A pause waits for the deadline of the frame after it, counted from the start.
            EXPECT_EQ(w.deadline - start, gap * static_cast<long>(w.framesBefore)) << "period " << period;
            EXPECT_LT(w.at, w.deadline) << "a wait for a deadline already past";
        }
        EXPECT_EQ(clock_->Now() - start, c.end) << "period " << period;
    }
}

std::vector<PacingCase> PacingCases()
{
    std::vector<PacingCase> cases;
    for (const char* protocol : {"ZELCAN", "ZELCANV2"}) {
        const bool second = std::string(protocol) == "ZELCANV2";
        const std::string name = second ? "SecondGeneration" : "FirstGeneration";
        // Every wake-up on time: 0.5 ms between frames, and after the last.
        PacingCase onTime{"", protocol, {}, 0us, {0us, 500us, 1000us}, 1500us};
        // The cycle's work since the period began fills the first pause.
        PacingCase work{"", protocol, {}, 300us, {300us, 500us, 1000us}, 1500us};
        // Each wake-up 0.2 ms late: the lateness is not added up, every frame keeps its deadline.
        PacingCase lateEach{"", protocol, {200us, 200us, 200us, 200us, 200us, 200us, 200us, 200us}, 0us,
                            {0us, 700us, 1200us}, 1700us};
        // One wake-up 1.2 ms late overruns the next deadlines: those frames go at once, unwaited.
        PacingCase lateOnce{"", protocol, {1200us, 0us, 0us, 1200us, 0us, 0us}, 0us, {0us, 1700us, 1700us}, 1700us};
        if (second) {
            onTime.frameAt.push_back(1500us);
            onTime.end = 2000us;
            work.frameAt.push_back(1500us);
            work.end = 2000us;
            lateEach.frameAt.push_back(1700us);
            lateEach.end = 2200us;
            lateOnce.frameAt.push_back(1700us);
            lateOnce.end = 2000us;
        }
        onTime.name = name + "OnTime";
        work.name = name + "AfterTheCyclesWork";
        lateEach.name = name + "LateEachTime";
        lateOnce.name = name + "LateOncePastTheNextDeadlines";
        cases.push_back(onTime);
        cases.push_back(work);
        cases.push_back(lateEach);
        cases.push_back(lateOnce);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Protocols, FramePacing, ::testing::ValuesIn(PacingCases()),
                         [](const ::testing::TestParamInfo<PacingCase>& info) { return info.param.name; });

// CANopen: the set-points follow the SYNC by its gap counted from the SYNC itself, so the period's
// work between the two fills the gap instead of adding to it; a period without a SYNC counts from
// its first frame.
TEST(FramePacer, TheSyncGapCountsFromTheSyncAndEachPeriodStartsAfresh)
{
    TestSupport::TestClock clock;
    Hardware::FramePacer pacer(clock);
    pacer.Start();             // the SYNC
    clock.Advance(300us);      // the period's work before the set-points
    pacer.StartUnlessStarted();
    pacer.Pause(1000us);       // the SYNC gap: 0.7 ms are left
    pacer.Pause(500us);        // after the first set-point
    clock.Advance(900us);      // a slow second set-point overruns its gap
    pacer.Pause(500us);
    pacer.Finish();
    pacer.StartUnlessStarted(); // no SYNC this time
    pacer.Pause(500us);
    pacer.Pause(0us);           // no pause configured
    EXPECT_THAT(clock.Sleeps(), ::testing::ElementsAre(700us, 500us, 500us));
}

} // namespace
