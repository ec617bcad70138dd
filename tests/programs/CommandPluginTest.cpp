// The "Plugin" statement: its element read into lower-cased names, the refusals that stop its
// program (an unknown plug-in when it runs, a missing variable before the plug-in is asked), and the
// plug-in connection, which the interpreter only borrows, ending with the manager's owner.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "motion/IPO.h"
#include "programs/CommandPlugin.h"
#include "programs/ProgramMemory.h"
#include "programs/StatementDriver.h"
#include "support/LogCapture.h"
#include "support/ScratchDataRoot.h"
#include "support/WaitFor.h"
#include "tests/vision/SmartCameraKit.h"
#include "vision/PluginManager.h"

namespace {

using Programs::MemoryPosition;
using Programs::StoreContentType;
using TestSupport::ReadStatement;

// Mixed case is deliberate, since the tests expect lower-cased names. Other variants are made by
// replacing parts of this text, so attribute and plug-in names must keep matching the strings
// searched for below.
const char* const statementXml =
    R"(<Plugin Nr="3" PluginName="PluginSmartCameraIFMO2D" VarTargetPos="MyPos" VarModelClass="Cls"/>)";

// Reading copies names and nothing more: it succeeds with a null program memory, so neither
// variable has to exist at that point.
TEST(PluginStatement, ReadsItsThreeAttributesLowerCased)
{
    TestSupport::LogCapture log;
    auto statement = ReadStatement<CommandPlugin>(statementXml, nullptr, true);
    EXPECT_TRUE(statement->readOk);
    EXPECT_EQ(statement->pluginName, "pluginsmartcameraifmo2d");
    EXPECT_EQ(statement->posVariable, "mypos");
    EXPECT_EQ(statement->classVariable, "cls");
    EXPECT_EQ(statement->commandType, CommandTypeOther);
    EXPECT_TRUE(statement->IsCombinable());
    EXPECT_TRUE(log.Contains("   Nr. 3: Plugin: pluginsmartcameraifmo2d PosVariable: mypos ClassVariable: cls"));
    statement->predecessor = 2;
    statement->successor = 4;
    EXPECT_EQ(statement->ToString(),
              "Command Plugin pluginsmartcameraifmo2d PosVariable: mypos ClassVariable: cls - Pre: 2 - Succ: 4 -2 -2");

    // Renaming one attribute at a time shows that each of the three is required by itself, with
    // the other two still present.
    for (const char* attribute : {"PluginName", "VarTargetPos", "VarModelClass"}) {
        std::string xml = statementXml;
        xml.replace(xml.find(attribute), std::string(attribute).size(), "Other");
        // The error list is compared as a whole below, so entries of the previous round must be
        // gone.
        log.Clear();
        EXPECT_FALSE(ReadStatement<CommandPlugin>(xml)->readOk) << attribute;
        EXPECT_EQ(log.ErrorTexts(), std::vector<std::string>{"Could not read CommandPlugin, incomplete arguments"});
    }
}

// The same statement is run twice, first with one variable missing and then with both present,
// which shows the order of the checks. The values 1 and 42 serve as markers: a failed run must
// leave them as they are.
TEST(PluginStatement, FailsWhenItRunsAndLeavesTheVariablesAsTheyWere)
{
    TestSupport::LogCapture log;
    Programs::ProgramMemory memory;
    DataTypes::RobotState s;
    s.pose(0, 3) = 1;
    memory.SetVariable(MemoryPosition("mypos", s, false), StoreContentType::Unchanged);
    PluginFramework::PluginManager manager;
    IPO ipo(IPO::IpoTypeMotion);
    // The interpreter gets a plain pointer. The manager is declared first and is therefore
    // destroyed after the interpreter.
    ipo.plugins = &manager;

    // Another plug-in's name reads, and fails only when it runs.
    std::string other = statementXml;
    // 23 is the length of the plug-in name being replaced, so the quotes around it stay in place.
    other.replace(other.find("PluginSmartCameraIFMO2D"), 23, "PluginLaser");
    auto statement = ReadStatement<CommandPlugin>(other, &memory);
    ASSERT_TRUE(statement->readOk);
    statement->context = &ipo;
    // Both variables are looked up before the plug-in is asked.
    EXPECT_THROW(statement->Interpolate(10, 100.0f, nullptr), std::invalid_argument);
    // "cls" does not exist yet. The missing log line shows that the lookup failed before the
    // plug-in was asked for.
    EXPECT_FALSE(log.ContainsPart("Error! Plugin not available"));

    memory.SetVariable(MemoryPosition("cls", 42.0, false), StoreContentType::Number);
    // The exception is a plain C string whose text matters, which EXPECT_THROW could not check. An
    // exception of another type would leave the test body and be reported as a failure by
    // GoogleTest.
    try {
        statement->Interpolate(10, 100.0f, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "PluginManager - Plugin not available!");
    }
    EXPECT_TRUE(log.Contains("Error! Plugin not available: pluginlaser"));
    EXPECT_FLOAT_EQ(memory.GetVariable("mypos").state.pose(0, 3), 1.0f);
    EXPECT_DOUBLE_EQ(memory.GetVariable("cls").value, 42.0);
}

// The sensor stands at the other end of the connection, so the test can see from outside when the
// socket closes. Destroying the interpreter must leave it open; destroying the manager must close
// it.
TEST(PluginStatement, ThePluginConnectionEndsWithTheManagersOwnerNotWithTheInterpreter)
{
    TestSupport::LogCapture log;
    TestSupport::ScratchDataRoot root;
    SmartCameraKit::FakeSensor sensor;
    LogSingleton& l = LogSingleton::instance();
    // The log singleton outlives this test, so its path is remembered here and put back at the
    // end.
    const std::string previousPath = l.get_programPath();
    l.SetWorkingDirectory(root.Path().string());
    // The configuration must be written before the plug-ins are started, and it needs the port of
    // the sensor, which therefore has to exist first.
    root.Write("Data/Plugins/ConfigSmartCameraIFMO2D.xml",
               "<Configuration><Cam0Connection IP=\"127.0.0.1\" Port=\"" + std::to_string(sensor.Port()) +
                   "\"/><Cam0Geometry/></Configuration>");
    auto manager = std::make_unique<PluginFramework::PluginManager>();
    // Points the lidar's sysfs lookup into the scratch root, so that the result does not depend on
    // the serial devices of the machine running the test.
    manager->lidar.SetSysfsRoot(root.Root() + "sys/class/tty/");
    auto ipo = std::make_unique<IPO>(IPO::IpoTypeMotion);
    ipo->plugins = manager.get();
    manager->RequestStartPlugins();
    ASSERT_TRUE(sensor.Accept());
    // An accepted socket does not mean that the manager already reports the camera as connected,
    // so the state is polled.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return manager->IsCameraConnected(); }));
    // The other interpreters still use it.
    ipo.reset();
    EXPECT_TRUE(manager->IsCameraConnected());
    manager.reset();
    // Seen from the sensor's side: the peer has really closed, not just changed a flag.
    EXPECT_TRUE(sensor.WaitPeerClosed());
    EXPECT_TRUE(log.Contains("IFM O2D Client: stopping com thread..."));
    l.SetWorkingDirectory(previousPath);
}

} // namespace
