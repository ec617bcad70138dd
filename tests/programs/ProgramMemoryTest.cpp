// Program memory: the variable store, system and Modbus variables, matrices, hooks, counters and conversions.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SystemCounters.h"
#include "programs/ProgramMemory.h"
#include "support/LogCapture.h"
#include "support/StateAt.h"
#include "support/ScratchDataRoot.h"
#include "support/TestKinematic.h"
#include "support/TestLog.h"

using Programs::MemoryPosition;
using Programs::ProgramMemory;
using Programs::StoreContentType;
using TestSupport::StateAt;

namespace {

// Builds the list in creation order, because GetVariableNames is compared with it as a whole
// vector. Five system names come first, then for w and afterwards r sixteen pairs of one mb_num_
// and one mb_pos_ name: mb_num_w1, mb_pos_w1, mb_num_w2 and so on. That makes 5 + 2 * 16 * 2 = 69
// names.
std::vector<std::string> ExpectedInitialNames()
{
    std::vector<std::string> names = {"#position", "#programrunning", "#logicprogramrunning", "#parts-good",
                                      "#parts-bad"};
    for (const char* side : {"w", "r"}) {
        for (int n = 1; n <= 16; ++n) {
            names.push_back(std::string("mb_num_") + side + std::to_string(n));
            names.push_back(std::string("mb_pos_") + side + std::to_string(n));
        }
    }
    return names;
}

// Fixture whose hook writes down the name of every record it is handed, so a test can count
// notifications. The hook is set after memory has been constructed, so the creation of the initial
// variables is not among the recorded calls.
class ProgramMemoryTest : public ::testing::Test {
protected:
    ProgramMemoryTest()
    {
        memory.SetVariableChangedHook([this](std::shared_ptr<const MemoryPosition> record) {
            std::lock_guard<std::mutex> lock(hookMutex);
            // A null record is noted under a marker name instead of being dereferenced, so it
            // still counts as a call and the test goes on to its own checks.
            hooked.push_back(record ? record->name : std::string("<empty>"));
        });
    }

    // Reads under the mutex that the hook writes under, since the hook runs inside whichever call
    // changed a variable.
    int HookCount()
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        return static_cast<int>(hooked.size());
    }
    // Forgets the calls made while a test prepares its variables, so that a later HookCount covers
    // only the step under test.
    void ResetHooks()
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hooked.clear();
    }

    // Declared before memory, so it is constructed earlier and destroyed later than the object
    // whose log lines it collects.
    TestSupport::LogCapture log;
    ProgramMemory memory;
    std::mutex hookMutex;
    std::vector<std::string> hooked;
};

TEST_F(ProgramMemoryTest, FreshMemoryHoldsTheSystemAndModbusVariablesInOrder)
{
    const std::vector<std::string> expected = ExpectedInitialNames();
    // Checks the helper itself first: with a wrong list the comparisons below would say nothing
    // about the memory.
    ASSERT_EQ(expected.size(), 69u);
    EXPECT_EQ(memory.GetVariableNames(), expected);
    for (const std::string& name : expected) {
        const MemoryPosition v = memory.GetVariable(name);
        // compare looks at the first 7 characters, the exact length of "mb_pos_", so mb_pos_w1 and
        // mb_pos_r16 both count as positions. Everything else except #position has to be a number.
        const bool position = name == "#position" || name.compare(0, 7, "mb_pos_") == 0;
        EXPECT_EQ(v.type, position ? MemoryPosition::typePosition : MemoryPosition::typeNumber) << name;
        EXPECT_TRUE(v.isStatic) << name;
        EXPECT_EQ(v.value, 0.0) << name;
        EXPECT_EQ(v.state.pose(3, 3), 0.0f) << name;  // a default robot state: all zeros
    }
    // Clear on a fresh memory changes nothing.
    memory.Clear();
    EXPECT_EQ(memory.GetVariableNames(), expected);
    // All initial variables are static, so the logged count equals the full 69.
    EXPECT_TRUE(log.Contains("ProgramMemory: 69 static variables remained"));
    EXPECT_EQ(HookCount(), 0);
}

TEST_F(ProgramMemoryTest, ClearKeepsWhatTheLogicProgramAndPlcsStored)
{
    // The last constructor argument is the static flag, which decides what survives Clear:
    // motionVar is stored without it and goes, logicVar with it and stays.
    memory.SetVariable(MemoryPosition("motionVar", 1.0, false), StoreContentType::Number);
    memory.SetVariable(MemoryPosition("logicVar", 2.0, true), StoreContentType::Number);
    // Here the last argument means "create if missing", not "static". The folded name already
    // exists as a static variable, so only its value changes, and the 42 is still there after
    // Clear.
    memory.SetVariableSingle("MB_NUM_W3", 42.0, true);
    // Created by the setter and therefore not static, although the last argument is true. Clear
    // removes it.
    memory.SetVariablePosJoint("clientPos", 1, 2, 3, 4, 5, 6, 7, 8, 9, true);
    // Works without the create flag because the variable is one of the initial ones.
    memory.SetVariableSingle("#programrunning", 5.0, false);
    // Replacing a static variable with a non-static record leaves it static.
    memory.SetVariable(MemoryPosition("logicVar", 3.0, false), StoreContentType::Number);

    Programs::MatrixDefinition grid;
    grid.countX = 4;
    grid.countY = 3;
    grid.origin.pose.SetTranslation(1.0f, 2.0f, 3.0f);
    // The last argument is the static flag of the matrix: Grid1 outlives Clear, while tempGrid,
    // stored with false, does not.
    memory.SetMatrixDefinition("Grid1", grid, true);
    memory.SetMatrixDefinition("tempGrid", grid, false);

    // Texts is compared as a complete list below, so the lines logged during preparation have to
    // go first.
    log.Clear();
    ResetHooks();
    memory.Clear();

    // 69 initial variables plus logicvar make 70. The removed motionvar and clientpos are not
    // counted.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Clearing variables...",
                                                     "ProgramMemory: 70 static variables remained"}));
    // Two variables disappeared, yet removal does not call the hook.
    EXPECT_EQ(HookCount(), 0);
    EXPECT_FALSE(memory.HasVariable("motionvar"));
    EXPECT_FALSE(memory.HasVariable("clientpos"));
    EXPECT_EQ(memory.GetVariable("logicvar").value, 3.0);
    EXPECT_EQ(memory.GetVariable("mb_num_w3").value, 42.0);
    // only missing system variables are recreated
    EXPECT_EQ(memory.GetVariable("#programrunning").value, 5.0);
    std::vector<std::string> expected = ExpectedInitialNames();
    expected.push_back("logicvar");
    // The survivors keep their order, with logicvar behind the initial names although motionvar,
    // created before it, has been taken out.
    EXPECT_EQ(memory.GetVariableNames(), expected);

    EXPECT_TRUE(memory.HasMatrixDefinition("GRID1"));
    EXPECT_FALSE(memory.HasMatrixDefinition("tempgrid"));
    const Programs::MatrixDefinition back = memory.GetMatrixDefinition("grid1");
    EXPECT_EQ(back.countX, 4);
    EXPECT_EQ(back.countY, 3);
    // Row 1 of column 3 is the y translation, set to 2 above.
    EXPECT_EQ(back.origin.pose(1, 3), 2.0f);
}

// Covers lookup by any spelling, and how the getters differ when a name is unknown.
TEST_F(ProgramMemoryTest, NamesFoldToLowerCase)
{
    memory.SetVariable(MemoryPosition("MyPos", StateAt(1, 2, 3, 0, 0, 0), false), StoreContentType::Unchanged);
    EXPECT_TRUE(memory.HasVariable("MYPOS"));
    EXPECT_EQ(memory.GetVariableType("myPOS"), MemoryPosition::typePosition);
    EXPECT_EQ(memory.Get("mypos")->name, "mypos");
    EXPECT_EQ(memory.GetVariable("MYPOS").state.pose(2, 3), 3.0f);
    // A record whose name was set directly is folded as well: one variable, not two.
    MemoryPosition direct("x", 1.0, false);
    direct.name = "MyPos";
    memory.SetVariable(direct, StoreContentType::Number);
    // SetVariable replaces the whole record including its type, so the former position is now a
    // number. SetVariableSingle, by contrast, leaves the type of an existing variable alone.
    EXPECT_EQ(memory.GetVariableType("mypos"), MemoryPosition::typeNumber);
    // 69 initial variables plus one. A second entry under the unfolded name would make it 71.
    EXPECT_EQ(memory.GetVariableCount(), 70);
    // Only A to Z fold; other bytes stay.
    EXPECT_EQ(Programs::ToLowerCase("\xc3\x84#X_1"), "\xc3\x84#x_1");

    // For an unknown name GetVariableType returns typeNone and Get returns null, while GetVariable
    // throws. A caller unsure whether a name exists can use the first two without a try block.
    EXPECT_EQ(memory.GetVariableType("foo"), MemoryPosition::typeNone);
    EXPECT_EQ(memory.Get("foo"), nullptr);
    try {
        memory.GetVariable("Foo");
        // Reached only when the call did not throw. Without this line a missing exception would
        // let the test pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The message repeats the name as the caller spelled it, "Foo", not the folded form.
        EXPECT_STREQ(e.what(), "Variable Foo is not defined");
    }
    try {
        memory.GetMatrixDefinition("Grid2");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Matrix Grid2 is not defined");
    }
}

// One row of the hook table. setup runs before the counting hook is installed, so its own changes
// are not counted, and action is the only source of calls.
struct HookCase {
    const char* name;
    std::function<void(ProgramMemory&)> setup;
    std::function<bool(ProgramMemory&)> action;  // returns the setter's result
    // Hook calls expected from action alone.
    int hooks;
    // For a plain setter call, true means the name existed before the call, not that the value
    // changed. Rows with a longer expression state the final truth of that expression.
    bool result;
};

TEST_F(ProgramMemoryTest, HookRunsOnlyForChangesAndCreations)
{
    const auto none = [](ProgramMemory&) {};
    const auto number = [](ProgramMemory& m) {
        m.SetVariable(MemoryPosition("n", 1.0, false), StoreContentType::Number);
    };
    const auto position = [](ProgramMemory& m) {
        m.SetVariable(MemoryPosition("p", StateAt(1, 2, 3, 10, 20, 30), false), StoreContentType::Unchanged);
    };
    // A number within 0.01 of the stored one counts as unchanged: 1.0 to 1.005 differs by 0.005
    // and is silent, 1.0 to 1.02 notifies. SetVariableSingle with the create flag is the
    // exception, since it notifies even for an equal value; without the flag it notifies only on a
    // change.
    const HookCase cases[] = {
        {"SetVariable creates", none,
         [](ProgramMemory& m) { return m.SetVariable(MemoryPosition("n", 1.0, false), StoreContentType::Number); },
         1, false},
        {"SetVariable, value within 0.01", number,
         [](ProgramMemory& m) { return m.SetVariable(MemoryPosition("N", 1.005, false), StoreContentType::Number); },
         0, true},
        {"SetVariable, value changed", number,
         [](ProgramMemory& m) { return m.SetVariable(MemoryPosition("n", 1.02, false), StoreContentType::Number); },
         1, true},
        {"content 3, only the joints differ", position,
         [](ProgramMemory& m) {
             DataTypes::RobotState s = StateAt(1, 2, 3, 10, 20, 30);
             // The pose is the same as in the stored record. For StoreContentType::Unchanged a
             // difference in the joints alone does not count as a change.
             s.jointSetpoints[0] = 50.0f;
             return m.SetVariable(MemoryPosition("p", s, false), StoreContentType::Unchanged);
         },
         0, true},
        {"content 3, pose differs", position,
         [](ProgramMemory& m) {
             // Only z differs, 3 against 3.5, and that is enough to notify.
             return m.SetVariable(MemoryPosition("p", StateAt(1, 2, 3.5f, 10, 20, 30), false),
                                  StoreContentType::Unchanged);
         },
         1, true},
        {"SetVariableSingle, create, same value", number,
         [](ProgramMemory& m) { return m.SetVariableSingle("n", 1.0, true); }, 1, true},
        {"SetVariableSingle, no create, same value", number,
         [](ProgramMemory& m) { return m.SetVariableSingle("n", 1.0, false); }, 0, true},
        {"SetVariableSingle, no create, changed", number,
         [](ProgramMemory& m) { return m.SetVariableSingle("N", 2.0, false); }, 1, true},
        {"SetVariableSingle, no create, missing", none,
         [](ProgramMemory& m) { return m.SetVariableSingle("n", 1.0, false) || m.HasVariable("n"); }, 0, false},
        // stored and notified, but the name did not exist before
        {"SetVariableSingle, create, missing", none,
         [](ProgramMemory& m) { return m.SetVariableSingle("n", 1.0, true) || !m.HasVariable("n"); }, 1, false},
        {"SetVariableSingle on a position keeps it a position", position,
         [](ProgramMemory& m) {
             m.SetVariableSingle("p", 4.0, false);
             const MemoryPosition p = m.GetVariable("p");
             // The number goes into the value field, while type and pose stay as they were. x is
             // still the 1 from setup.
             return p.type == MemoryPosition::typePosition && p.value == 4.0 && p.state.pose(0, 3) == 1.0f;
         },
         1, true},
        {"SetVariablePosCart, no create, missing", none,
         [](ProgramMemory& m) { return m.SetVariablePosCart("q", 1, 2, 3, 0, 0, 0, 0, 0, 0, false); }, 0, false},
        {"SetVariablePosJoint, create, missing", none,
         [](ProgramMemory& m) { return m.SetVariablePosJoint("q", 1, 2, 3, 0, 0, 0, 0, 0, 0, true); }, 1, false},
        {"run state twice", none,
         [](ProgramMemory& m) {
             // The first call takes the value from 0 to 1 and notifies. The second finds 1 already
             // there and stays silent, hence one call in total.
             m.OnProgramRunStateChanged(true);
             m.OnProgramRunStateChanged(true);
             return m.GetVariable("#programrunning").value == 1.0;
         },
         1, true},
        {"logic run state unchanged", none,
         [](ProgramMemory& m) {
             // The variable starts at 0, so reporting "not running" changes nothing.
             m.OnLogicProgramRunStateChanged(false);
             return m.GetVariable("#logicprogramrunning").value == 0.0;
         },
         0, true},
        {"OnPoseChanged", none,
         [](ProgramMemory& m) {
             // z goes from 0 to 7 and the new pose is stored, but this path does not call the
             // hook. Code that has to follow the position cannot wait for a notification here.
             m.OnPoseChanged(StateAt(0, 0, 7, 0, 0, 0));
             return m.GetVariable("#position").state.pose(2, 3) == 7.0f;
         },
         0, true},
    };
    for (const HookCase& c : cases) {
        // A memory of its own for each row, so that creation rows really start without the
        // variable.
        ProgramMemory m;
        int calls = 0;
        c.setup(m);
        m.SetVariableChangedHook([&calls](std::shared_ptr<const MemoryPosition> record) {
            // On failure ASSERT_NE returns from the lambda only, so a null record also leaves the
            // count one short.
            ASSERT_NE(record, nullptr);
            ++calls;
        });
        EXPECT_EQ(c.action(m), c.result) << c.name;
        EXPECT_EQ(calls, c.hooks) << c.name;
    }
}

// The control cycle replaces "#position" every period: the record a reader holds stays as that
// reader read it, and the room of a record nobody holds any more makes a later one (nothing is
// taken from the heap period by period).
TEST_F(ProgramMemoryTest, AReplacedRecordStaysAsItsReaderReadItAndItsRoomIsReused)
{
    const auto x = [](const std::shared_ptr<const MemoryPosition>& r) { return r->state.pose.GetTranslation().x; };
    const auto store = [this](float at) {
        memory.SetVariable(MemoryPosition("#position", StateAt(at, 0, 0), false), StoreContentType::Unchanged);
    };
    store(1);
    // Keeps only the bare address. A shared_ptr kept here would hold the record and so prevent the
    // reuse being tested. The address is compared later, never dereferenced.
    const MemoryPosition* first = memory.Get("#position").get();
    store(2);
    store(3);
    // After the second store nobody holds the first record, so the third store can take its room
    // and ends up at the same address.
    EXPECT_EQ(memory.Get("#position").get(), first);

    // Holding this pointer is what keeps the record with x = 3 from being reused by the next two
    // stores.
    const std::shared_ptr<const MemoryPosition> held = memory.Get("#position");
    ResetHooks();
    store(4);
    store(5);
    EXPECT_FLOAT_EQ(x(held), 3.0f);
    const std::shared_ptr<const MemoryPosition> now = memory.Get("#position");
    EXPECT_NE(now.get(), held.get());
    EXPECT_FLOAT_EQ(x(now), 5.0f);
    // Each of the two stores changes x, so each notifies, held record or not.
    EXPECT_EQ(HookCount(), 2);
}

// One thread keeps creating or updating "temp" while another keeps removing it. The hook has to
// receive the very record that was stored: looking it up again by name after the store could find
// nothing, because Clear may have come in between.
TEST_F(ProgramMemoryTest, HookGetsTheStoredRecordEvenWhileAnotherThreadClears)
{
    std::atomic<int> empty{0};
    std::atomic<int> wrong{0};
    memory.SetVariableChangedHook([&](std::shared_ptr<const MemoryPosition> record) {
        if (!record) {
            ++empty;
            return;
        }
        if (record->name != "temp")
            ++wrong;
        // If the memory called its hook while holding a non-recursive lock, this call would block
        // forever, so the test also fixes that the hook runs outside such a lock.
        memory.HasVariable(record->name);  // the hook may call back into the memory
    });
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop.load())
            memory.Clear();
    });
    // The create flag brings "temp" back whenever the other thread has just removed it, so every
    // round stores a record and calls the hook.
    for (int i = 0; i < 10000; ++i)
        memory.SetVariableSingle("temp", i, true);
    // The flag has to be set before join, otherwise the loop in the other thread would never end
    // and join would wait for good.
    stop.store(true);
    clearer.join();
    EXPECT_EQ(empty.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// One value written to a parts variable. written tells whether the counter took it; if not, a log
// line saying so is expected.
struct CounterCase {
    double value;
    int expected;  // the counter afterwards; it starts at 5
    bool written;
};

TEST_F(ProgramMemoryTest, PartsVariablesWriteTheCountersTruncatedAndOnlyWhenTheyFit)
{
    // The counters belong to a process-wide instance and keep their values between tests, so each
    // row sets its own starting value.
    SystemCounters& counters = SystemCounters::instance();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The limits apply after truncation towards zero: 2147483647.9 becomes the largest int and
    // still fits, while 2147483648.0 does not. Likewise -2147483648.9 fits and -2147483649.0 does
    // not. The check has to come before the cast, because converting a double outside the int
    // range, or NaN, is undefined behaviour in C++.
    const CounterCase cases[] = {
        {12.9, 12, true},
        {-3.7, -3, true},
        {5.0, 5, true},
        {2147483647.9, 2147483647, true},
        {-2147483648.9, -2147483647 - 1, true},
        {2147483648.0, 5, false},
        {-2147483649.0, 5, false},
        {3e9, 5, false},
        {nan, 5, false},
        {inf, 5, false},
        {-inf, 5, false},
    };
    // The second name is in capitals, so the link from variable to counter has to work on the
    // folded name as well.
    for (const char* name : {"#parts-good", "#PARTS-BAD"}) {
        const bool good = std::string(name) == "#parts-good";
        std::atomic<int>& counter = good ? counters.PartsGood : counters.PartsBad;
        for (const CounterCase& c : cases) {
            counter.store(5);
            log.Clear();
            memory.SetVariable(MemoryPosition(name, c.value, false), StoreContentType::Number);
            EXPECT_EQ(counter.load(), c.expected) << name << " " << c.value;
            // Both directions are checked: the message has to appear for a refused value and must
            // be absent for an accepted one.
            EXPECT_EQ(log.ContainsPart("counter not written"), !c.written) << name << " " << c.value;
        }
    }
    // Only SetVariable writes the counters.
    counters.PartsGood.store(5);
    // The variable takes 77 while the counter stays at 5, so the two can differ after this setter.
    memory.SetVariableSingle("#parts-good", 77.0, false);
    EXPECT_EQ(counters.PartsGood.load(), 5);
    EXPECT_EQ(memory.GetVariable("#parts-good").value, 77.0);
}

TEST_F(ProgramMemoryTest, CountersFileCarriesThePartsSet)
{
    TestSupport::ScratchDataRoot root;
    LogSingleton& counters = LogSingleton::instance();
    // Points the working directory at the scratch folder, so that variableStorage.xml is written
    // where root.Read looks for it.
    counters.SetWorkingDirectory(root.Path().string());

    memory.SetVariable(MemoryPosition("#parts-good", 12.9, false), StoreContentType::Number);
    memory.SetVariable(MemoryPosition("#parts-bad", 3.0, false), StoreContentType::Number);
    // Moves the process clock on by 301 s before the write, which is then required to report
    // success. The second write below gets the same step.
    TestSupport::ProcessClock().AdvanceMs(301000);
    ASSERT_TRUE(SystemCounters::instance().WriteVariablesToStorage());
    // The file holds the truncated counter, 12, not the 12.9 kept in the variable.
    EXPECT_NE(root.Read("variableStorage.xml").find("PartsGood=\"12\" PartsBad=\"3\"/>"), std::string::npos);

    // A value that does not fit is not written, so the file stays readable and right.
    memory.SetVariable(MemoryPosition("#parts-good", 1e12, false), StoreContentType::Number);
    TestSupport::ProcessClock().AdvanceMs(301000);
    ASSERT_TRUE(SystemCounters::instance().WriteVariablesToStorage());
    const std::string text = root.Read("variableStorage.xml");
    EXPECT_NE(text.find("PartsGood=\"12\" PartsBad=\"3\"/>"), std::string::npos) << text;
    // Set to 0 first, so that the 12 found after reading can only have come from the file.
    SystemCounters::instance().PartsGood.store(0);
    SystemCounters::instance().ReadVariablesFromStorage();
    EXPECT_EQ(SystemCounters::instance().PartsGood.load(), 12);
}

// Adds what conversions between joints and pose need: a kinematic, and a commanded robot state
// with the mutex that guards it.
class ProgramMemoryConversionTest : public ProgramMemoryTest {
protected:
    ProgramMemoryConversionTest()
    {
        memory.SetKinematic(&kinematic);
        // The memory keeps the addresses, not a copy: tests change commanded after this call and
        // expect the new joints to be used as the seed.
        memory.SetRobotState(&commanded, &commandedLock);
    }

    TestSupport::TestKinematic kinematic{1000.0f};
    DataTypes::RobotState commanded;
    // A thread that writes commanded while the memory may read it has to hold this mutex, as the
    // snapshot test does.
    std::mutex commandedLock;
};

TEST_F(ProgramMemoryConversionTest, JointsGivenComputeThePose)
{
    DataTypes::RobotState s;
    // With this kinematic the first three joints become the translation and the next three the
    // angles. The last three, 7 to 9, have no influence on the pose.
    const float joints[9] = {100, 200, 300, 10, 20, 30, 7, 8, 9};
    for (int i = 0; i < 9; ++i)
        s.jointSetpoints[i] = joints[i];
    // Only joints were filled in, so pose and angles in the stored record must have been computed
    // from them.
    memory.SetVariable(MemoryPosition("p", s, false), StoreContentType::JointsGiven);

    const MemoryPosition p = memory.GetVariable("p");
    DataTypes::Matrix44 expected;
    expected.ABCToMatrix(10, 20, 30);
    expected.SetTranslation(100, 200, 300);
    EXPECT_EQ(p.state.pose, expected);
    EXPECT_NEAR(p.state.angleA, 10.0f, 1e-3f);
    EXPECT_NEAR(p.state.angleB, 20.0f, 1e-3f);
    EXPECT_NEAR(p.state.angleC, 30.0f, 1e-3f);
    EXPECT_EQ(HookCount(), 1);
}

TEST_F(ProgramMemoryConversionTest, PoseGivenComputesTheJointsFromTheCommandedSeed)
{
    // The seed is 5 to 13, nine different values, so a swapped or forgotten joint would show.
    for (int i = 0; i < 9; ++i)
        commanded.jointSetpoints[i] = 5.0f + static_cast<float>(i);
    DataTypes::RobotState s = StateAt(1, 2, 3, 40, 0, 0);
    s.jointSetpoints[6] = 7.0f;
    s.jointSetpoints[7] = 8.0f;
    s.jointSetpoints[8] = 9.0f;
    memory.SetVariable(MemoryPosition("p", s, false), StoreContentType::CartesianGiven);

    // The kinematic was last given the commanded joints, not those of the record being stored.
    // They are the starting point of the inverse calculation.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(kinematic.lastSetJoints[i], commanded.jointSetpoints[i]) << i;
    const MemoryPosition p = memory.GetVariable("p");
    // The first six joints come out of the pose; the last three are taken over from the record,
    // since a pose says nothing about them.
    const float expected[9] = {1, 2, 3, 40, 0, 0, 7, 8, 9};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(p.state.jointSetpoints[i], expected[i], 1e-3f) << i;

    // SetVariablePosCart: same result, and nothing changes the second time.
    ResetHooks();
    // False only means that the name was new. The variable has been created and stored.
    EXPECT_FALSE(memory.SetVariablePosCart("q", 1, 2, 3, 40, 0, 0, 7, 8, 9, true));
    EXPECT_TRUE(memory.SetVariablePosCart("Q", 1, 2, 3, 40, 0, 0, 7, 8, 9, false));
    EXPECT_EQ(HookCount(), 1);
    const MemoryPosition q = memory.GetVariable("q");
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(q.state.jointSetpoints[i], expected[i], 1e-3f) << i;
    EXPECT_EQ(q.state.pose, p.state.pose);
}

TEST_F(ProgramMemoryConversionTest, UnreachablePoseIsStoredKeepsTheJointsAndNotifies)
{
    memory.SetVariablePosJoint("p", 1, 2, 3, 0, 0, 0, 7, 8, 9, true);
    ResetHooks();
    // True because p existed, even though no joints could be found for x = 5000. The return value
    // says nothing about the conversion.
    EXPECT_TRUE(memory.SetVariablePosCart("p", 5000, 0, 0, 10, 0, 0, 17, 18, 19, false));
    EXPECT_EQ(HookCount(), 1);
    const MemoryPosition p = memory.GetVariable("p");
    EXPECT_EQ(p.state.pose(0, 3), 5000.0f);
    EXPECT_EQ(p.state.angleA, 10.0f);
    // The first six joints remain those stored before, so they no longer match the new pose. The
    // last three are given directly and are updated to 17, 18 and 19.
    const float expected[9] = {1, 2, 3, 0, 0, 0, 17, 18, 19};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p.state.jointSetpoints[i], expected[i]) << i;
}

TEST_F(ProgramMemoryConversionTest, PosJointWithinToleranceCallsNoHook)
{
    memory.SetVariablePosJoint("p", 10, 20, 30, 1, 2, 3, 0, 0, 0, true);
    ResetHooks();
    // 10.005 is 0.005 away from 10 and the last joint moves by 0.004, each within the tolerance,
    // so the hook stays silent.
    EXPECT_TRUE(memory.SetVariablePosJoint("p", 10.005, 20, 30, 1, 2, 3, 0, 0, 0.004, false));
    EXPECT_EQ(HookCount(), 0);
    // A step of about 0.5 is well past the tolerance, and the pose follows it to x = 10.5.
    EXPECT_TRUE(memory.SetVariablePosJoint("p", 10.5, 20, 30, 1, 2, 3, 0, 0, 0, false));
    EXPECT_EQ(HookCount(), 1);
    EXPECT_EQ(memory.GetVariable("p").state.pose(0, 3), 10.5f);

    // A number receives joints and a pose and stays a number.
    memory.SetVariableSingle("n", 3.0, true);
    EXPECT_TRUE(memory.SetVariablePosJoint("n", 1, 2, 3, 0, 0, 0, 0, 0, 0, false));
    const MemoryPosition n = memory.GetVariable("n");
    EXPECT_EQ(n.type, MemoryPosition::typeNumber);
    EXPECT_EQ(n.state.pose(2, 3), 3.0f);
}

// The other thread writes one number into all nine joints under the lock. A copy taken halfway
// through a write would mix two numbers and show up as unequal joints.
TEST_F(ProgramMemoryConversionTest, SeedIsAConsistentSnapshotOfTheCommandedState)
{
    std::atomic<bool> stop{false};
    std::thread cycle([&] {
        for (int k = 0; !stop.load(); ++k) {
            std::lock_guard<std::mutex> lock(commandedLock);
            for (int i = 0; i < 9; ++i)
                commanded.jointSetpoints[i] = static_cast<float>(k);
        }
    });
    int torn = 0;
    for (int i = 0; i < 2000; ++i) {
        // x runs from 0 to 99, so the calls keep asking for different poses.
        memory.SetVariablePosCart("p", i % 100, 0, 0, 0, 0, 0, 0, 0, 0, true);
        for (int j = 1; j < 9; ++j) {
            // Can be read without a lock, because only this thread makes the memory use the
            // kinematic.
            if (kinematic.lastSetJoints[j] != kinematic.lastSetJoints[0])
                ++torn;
        }
    }
    stop.store(true);
    cycle.join();
    EXPECT_EQ(torn, 0);
}

// Uses a plain ProgramMemory without kinematic or robot state, so each setter can store only the
// half it is given.
TEST(ProgramMemoryWithoutKinematic, StoresWhatItIsGivenAndConvertsNothing)
{
    ProgramMemory memory;
    EXPECT_FALSE(memory.SetVariablePosCart("p", 1, 2, 3, 0, 90, 0, 7, 8, 9, true));
    const MemoryPosition p = memory.GetVariable("p");
    // A variable created by a setter is not static, so Clear would remove it.
    EXPECT_FALSE(p.isStatic);
    EXPECT_EQ(p.state.pose.GetTranslation().z, 3.0f);
    EXPECT_NEAR(p.state.pose(0, 2), 1.0f, 1e-5f);  // Ry(90)
    EXPECT_EQ(p.state.pose(3, 3), 1.0f);            // a whole transform
    // Without an inverse calculation the first six joints stay 0, while the three passed in
    // directly are stored.
    const float expected[9] = {0, 0, 0, 0, 0, 0, 7, 8, 9};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p.state.jointSetpoints[i], expected[i]) << i;
    EXPECT_FALSE(memory.SetVariablePosJoint("j", 1, 2, 3, 4, 5, 6, 7, 8, 9, true));
    // The joints were given, but without a kinematic no pose follows from them, so x stays 0.
    EXPECT_EQ(memory.GetVariable("j").state.pose(0, 3), 0.0f);
}

} // namespace
