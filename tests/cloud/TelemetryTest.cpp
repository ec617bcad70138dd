// What the cloud publishes as telemetry and pictures: the status translation, the twelve texts from stub sources, the comparison, the camera data.
#include "cloud/CloudKit.h"

#include "cloud/CameraData.h"
#include "cloud/TelemetryData.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/SystemCounters.h"
#include "hardware/HardwareProtocol.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/ScratchDataRoot.h"
#include "vision/CameraManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks what the cloud gets to publish, in two halves. The telemetry cases put a stub protocol
// into a RobotMaster, publish a composed snapshot and let TelemetryData collect from it, so a stub
// value reaches the texts only by way of a publish. The status translation is also run alone, from
// a table of inputs and expected texts. The camera cases give one camera pictures of rising time
// and watch both the kept bytes and the result of CollectData, which is true only when the kept
// picture or the camera name has changed.
struct Translation {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters googletest accepts there.
    const char* name;
    const char* in;
    const char* out;
};

class StatusTranslation : public ::testing::TestWithParam<Translation> {};

TEST_P(StatusTranslation, GivesTheReadableText)
{
    EXPECT_EQ(Cloud::TranslateHwError(GetParam().in), GetParam().out);
}

// Each code is translated where it stands and the blanks between codes stay: in "BUS DEAD CAN" the
// three words give "Bus dead", "Module dead" and "CAN error", one after the other.
INSTANTIATE_TEST_SUITE_P(
    Texts, StatusTranslation,
    ::testing::Values(Translation{"NotConnected", "Status: Not_Connected", "Bus not connected"},
                      // The underscore goes before the codes are read, so the two run together.
                      Translation{"CodesJoinedByUnderscore", "Status: MNE_VLAG", "Motors not enabledVelocity lag"},
                      Translation{"LowerCaseNoError", "Status: no error", "No error"},
                      Translation{"NoErrorCode", "Status: No_Error", "No error"},
                      Translation{"LagEncoderOvercurrent", "LAG ENC OC", "Position lag Encoder error Overcurrent"},
                      Translation{"BusDeadModuleDeadCan", "BUS DEAD CAN", "Bus dead Module dead CAN error"},
                      Translation{"LongWords", "brown out or watch dog, comm watch dog",
                                  "Brown out/Watchdog, Comm. watchdog"},
                      Translation{"CtrlRunning", "Ctrl Running", "Ctrl running"}, Translation{"Empty", "", ""},
                      // Patterns are plain texts: a dot in the input is no wildcard of theirs.
                      Translation{"DotIsNoWildcard", "a.b", "a.b"}),
    [](const ::testing::TestParamInfo<Translation>& info) { return std::string(info.param.name); });

// A protocol whose answers the test chooses.
class StubProtocol : public HardwareProtocol {
public:
    StubProtocol() : HardwareProtocol(nullptr) {}
    // The two outputs end up in different texts: the status is translated into LastMessage, the
    // short code goes unchanged into ErrorString.
    void GetError(std::string& s, std::string& code) override
    {
        s = status;
        code = shortCode;
    }
    // Stops at maxModules however many texts a test has set. Entries beyond the list keep what the
    // caller had in them.
    void GetError(std::string* perModule) override
    {
        for (std::size_t i = 0; i < modules.size() && i < maxModules; ++i) {
            perModule[i] = modules[i];
        }
    }
    // Leaves the joints beyond the list untouched, so the zeros expected for them must come from
    // the caller's own array.
    void GetTempValues(float* perJoint) override
    {
        for (std::size_t i = 0; i < temperatures.size(); ++i) {
            perJoint[i] = temperatures[i];
        }
    }
    void Disconnect() override {}

    std::string status = "Status: no error";
    std::string shortCode = "NoError";
    std::vector<std::string> modules;
    std::vector<float> temperatures;
};

class Telemetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogSingleton::instance().SetWorkingDirectory(root.Path().string());
        auto p = std::make_unique<StubProtocol>();
        // The raw pointer is taken before the move, because afterwards the unique_ptr here is
        // empty and the controller owns the stub.
        protocol = p.get();
        RobotMasterTestAccess::OwnedProtocol(rm) = std::move(p);
        // The programs written by these tests carry no header, so the header check has to be off
        // for them to load.
        rm.MotionInterpreter().flagIgnoreConsistencyCheck = true;
    }
    // The texts cover all modules, the digital I/O modules last: four texts with dio = 1 mean
    // three joint modules followed by one I/O module.
    void SetModules(const std::vector<std::string>& texts, int dio)
    {
        protocol->modules = texts;
        protocol->nrOfModules = static_cast<int>(texts.size());
        protocol->nrOfDIOModules = dio;
    }
    // Publishes before collecting, because CollectData reads the published snapshot. Without that
    // step a change made to the stub would not show.
    Cloud::TelemetryData Collect()
    {
        rm.Snapshot().Publish(ComposeSnapshot(rm));  // as the main loop does
        Cloud::TelemetryData t;
        t.CollectData(&rm);
        return t;
    }

    // Declared before the controller, so the directory is removed only after the controller is
    // gone.
    TestSupport::ScratchDataRoot root;
    RobotMaster rm;
    // Borrowed from the controller, which owns the stub; valid as long as rm keeps it.
    StubProtocol* protocol = nullptr;
};

TEST_F(Telemetry, ModuleTextsAreJoinedWithoutTheDIOModulesAndEmptyOnesReadNa)
{
    // The fourth text belongs to the one I/O module and is left out. Of the other three, both the
    // empty text and "na" read "n/a", which gives "ENC-n/a-n/a".
    SetModules({"ENC", "", "na", "dio-text"}, 1);
    protocol->status = "Status: MNE";
    protocol->shortCode = "MNE";
    const Cloud::TelemetryData t = Collect();
    EXPECT_EQ(t.ErrorCodes, "ENC-n/a-n/a");
    EXPECT_EQ(t.LastMessage, "Motors not enabled");
    EXPECT_EQ(t.ErrorString, "MNE");
}

TEST_F(Telemetry, TemperaturesAreAlwaysSixteenWithZerosWhereTheProtocolGivesNone)
{
    // Two values from the stub and fourteen zeros make sixteen. The negative value is passed on as
    // it is, not clamped or treated as missing.
    protocol->temperatures = {31.5f, -1.0f};
    const Cloud::TelemetryData t = Collect();
    std::string expected = "31.500000 -1.000000";
    for (int i = 2; i < 16; ++i) {
        expected += " 0.000000";
    }
    EXPECT_EQ(t.TemperaturesPCB, expected);
}

TEST_F(Telemetry, ProgramTextsComeFromTheMotionInterpreter)
{
    Cloud::TelemetryData empty = Collect();
    EXPECT_EQ(empty.CurrentCommand, "Cmd 0 of 0 in Prog 0");
    EXPECT_EQ(empty.SubPrograms, "");
    EXPECT_EQ(empty.UpTimeComplete, std::to_string(SystemCounters::instance().GetSystemVar(SysVarUpTimeComplete)));

    root.Write("Data/Programs/lib/s1.xml", "<Program><Comment Descr=\"s1\"/></Program>");
    root.Write("Data/Programs/lib/s2.xml", "<Program><Comment Descr=\"s2\"/></Program>");
    // Three statements, the comment included, hence "of 3" below. The running program is reported
    // by file name alone, while the subprograms keep their folder.
    root.Write("Data/Programs/cell/main.xml",
               "<Program><Comment Descr=\"a\"/><Sub File=\"lib/s1.xml\"/><Sub File=\"lib/s2.xml\"/></Program>");
    rm.MotionInterpreter().LoadProgramSynchronous("cell/main.xml", true);
    const Cloud::TelemetryData t = Collect();
    EXPECT_EQ(t.ProgramRunning, "main.xml");
    EXPECT_EQ(t.SubPrograms, "lib/s1.xml;lib/s2.xml");
    EXPECT_EQ(t.CurrentCommand, "Cmd 0 of 3 in Prog 0");
}

TEST_F(Telemetry, TellsWhatTheMainLoopPublishedLastNotTheControllerNow)
{
    SetModules({"ENC"}, 0);
    rm.Snapshot().Publish(ComposeSnapshot(rm));
    // Changed after the publish and not published again, so the next collection must still give
    // the old values.
    protocol->shortCode = "MNE";
    protocol->modules = {"CUR"};
    Cloud::TelemetryData before;
    before.CollectData(&rm);
    EXPECT_EQ(before.ErrorString, "NoError");
    EXPECT_EQ(before.ErrorCodes, "ENC");
    // Collect publishes anew, and only now do the changed code and module text come through.
    const Cloud::TelemetryData after = Collect();
    EXPECT_EQ(after.ErrorString, "MNE");
    EXPECT_EQ(after.ErrorCodes, "CUR");
}

TEST_F(Telemetry, RecordsDifferInAnyOneOfTheTwelveTextsAndSwapWhole)
{
    // Pointers to members let one loop change each text in turn. A text added to the record is
    // covered only once it is listed here.
    std::string Cloud::TelemetryData::*fields[] = {
        &Cloud::TelemetryData::LastMessage,    &Cloud::TelemetryData::ErrorString,
        &Cloud::TelemetryData::ErrorCodes,     &Cloud::TelemetryData::TemperaturesPCB,
        &Cloud::TelemetryData::ProgramRunning, &Cloud::TelemetryData::SubPrograms,
        &Cloud::TelemetryData::CurrentCommand, &Cloud::TelemetryData::UpTimeComplete,
        &Cloud::TelemetryData::UpTimeLast,     &Cloud::TelemetryData::UpTimeEnabled,
        &Cloud::TelemetryData::UpTimeMotion,   &Cloud::TelemetryData::ProgramStarts};
    const Cloud::TelemetryData base = Collect();
    EXPECT_TRUE(base == Collect());
    for (auto field : fields) {
        Cloud::TelemetryData changed = base;
        changed.*field += "x";
        EXPECT_FALSE(changed == base);
        Cloud::TelemetryData other;
        other.swap(changed);
        // Swapped with a fresh record, the changed one must equal a fresh record in every compared
        // text; a text forgotten by swap would show here or in the next check.
        EXPECT_TRUE(changed == Cloud::TelemetryData());
        EXPECT_EQ(other.*field, base.*field + "x");
    }
}

// ---- camera data ----

class CloudCamera : public ::testing::Test {
protected:
    Camera::CameraManager cameras;
    std::shared_ptr<CloudKit::PictureCamera> belt = std::make_shared<CloudKit::PictureCamera>("Belt");
    // Takes the address of the manager above, which therefore has to be declared first.
    Cloud::CameraData data{&cameras};
};

TEST_F(CloudCamera, ConvertsOnlyNewerPicturesAndDropsThePictureWhenTheNameChanges)
{
    cameras.Add(belt);
    // Written in lower case on purpose: the camera is called "Belt", and the lookup ignores case.
    data.SetCameraName("belt");
    EXPECT_TRUE(data.CollectData());  // the new name, with nothing to show yet
    EXPECT_TRUE(data.picture.empty());

    belt->SetImage(CloudKit::Picture(5000, 10));
    ASSERT_TRUE(data.CollectData());
    ASSERT_GT(data.picture.size(), 4u);
    // 0xFF 0xD8 is the marker that opens a JPEG stream. It stands at index 2, so two other bytes
    // come before it.
    EXPECT_EQ(data.picture[2], 0xFF);
    EXPECT_EQ(data.picture[3], 0xD8);
    const std::vector<unsigned char> first = data.picture;

    // A second picture of the same second is not converted; a later one is.
    belt->SetImage(CloudKit::Picture(5000, 200));
    // The pictures differ in their second argument (10 and 200), so unchanged bytes prove that the
    // second one was not taken over.
    EXPECT_FALSE(data.CollectData());
    EXPECT_EQ(data.picture, first);
    belt->SetImage(CloudKit::Picture(5001, 200));
    EXPECT_TRUE(data.CollectData());
    EXPECT_NE(data.picture, first);

    // The camera loses its picture: dropped once.
    belt->SetImage(nullptr);
    EXPECT_TRUE(data.CollectData());
    EXPECT_TRUE(data.picture.empty());
    EXPECT_FALSE(data.CollectData());

    // A name that is no camera drops the picture too, once.
    belt->SetImage(CloudKit::Picture(5002));
    EXPECT_TRUE(data.CollectData());
    data.SetCameraName("Nowhere");
    // Setting the same name again must neither cancel the pending change nor count as another one:
    // the next collection returns true, the one after it false.
    data.SetCameraName("Nowhere");
    EXPECT_TRUE(data.CollectData());
    EXPECT_TRUE(data.picture.empty());
    EXPECT_FALSE(data.CollectData());
}

} // namespace
