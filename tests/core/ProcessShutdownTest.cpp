// The system shutdown asked for before the project loaded: it powers off without the controller,
// the project or the counters it never read.
#include <gtest/gtest.h>

#include "core/Shutdown.h"
#include "foundation/SystemCounters.h"
#include "support/ScratchDataRoot.h"
#include "support/TestLog.h"

#include <chrono>

namespace {

TEST(ProcessShutdown, BeforeTheProjectLoadedTheStoredCountersAreLeftAlone)
{
    TestSupport::ScratchDataRoot root;
    LogSingleton& log = TestSupport::QuietProcessLog();
    log.SetWorkingDirectory(root.Root());
    root.Write("variableStorage.xml", "counters of earlier runs\n");
    // Long past the save interval: a save would be due.
    TestSupport::ProcessClock().Advance(std::chrono::seconds(SystemCounters::storageIntervalSeconds + 60));
    Shutdown::Init(nullptr, nullptr);
    Shutdown::SetPowerOffCommand("true");

    Shutdown::ShutdownSystem(true);

    EXPECT_EQ(root.Read("variableStorage.xml"), "counters of earlier runs\n");
}

} // namespace
