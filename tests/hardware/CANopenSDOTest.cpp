// The CANopen SDO client: its object dictionary, the request and download frames, and every answer filed into the module record.
#include "sim/CANopenNodeSim.h"
#include "sim/VirtualCanHub.h"
#include "support/CANopenRig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Hardware::CanFrame;
using Hardware::HardwareProtocolCANopenSDO;
using Sim::CANopenNodeSim;
using TestSupport::CANopenRig;
using TestSupport::LogCapture;
using Bytes = std::vector<unsigned char>;

// Copies as many bytes as the frame declares, so comparing the result with an eight-byte list
// checks the frame's length too.
Bytes DataOf(const CanFrame& frame) { return Bytes(frame.data, frame.data + frame.length); }

TEST(ObjectDictionary, HoldsEveryObjectOnceInTableOrder)
{
    // No CAN link is needed, because the test reads nothing but the table built by the
    // constructor.
    const HardwareProtocolCANopenSDO sdo(nullptr, false);
    ASSERT_EQ(sdo.objectTable.size(), 186u);
    std::set<std::pair<int, int>> seen;
    for (const auto& row : sdo.objectTable) {
        // The insertion fails for an index and subindex already seen, which exposes a duplicate
        // row; a lookup by those two numbers could return just one of them.
        EXPECT_TRUE(seen.insert({row.index, row.subindex}).second) << std::hex << row.index << ":" << row.subindex;
        // The code is the width in bytes less one, so 0 to 3 stand for one to four bytes, the
        // range an expedited SDO can carry.
        EXPECT_GE(row.sizeCode, 0);
        EXPECT_LE(row.sizeCode, 3);
    }
    const auto at = [&](std::size_t i) { return std::make_pair(sdo.objectTable[i].index, sdo.objectTable[i].subindex); };
    // These anchors sit where groups of rows begin, so a row lost or added shifts the ones after
    // it. For example, 0x1008 starts at 10 and has subindices 0 to 32, which puts 0x100A at 43
    // and, after 33 more rows, 0x2039 at 76.
    EXPECT_EQ(at(0), std::make_pair(0x1001, 0));
    EXPECT_EQ(at(2), std::make_pair(0x1003, 1));
    EXPECT_EQ(at(10), std::make_pair(0x1008, 0));
    EXPECT_EQ(at(43), std::make_pair(0x100A, 0));
    EXPECT_EQ(at(76), std::make_pair(0x2039, 1));
    EXPECT_EQ(at(89), std::make_pair(0x6000, 0));
    EXPECT_EQ(at(107), std::make_pair(0x6040, 0));
    EXPECT_EQ(at(135), std::make_pair(0x1600, 0));
    EXPECT_EQ(at(140), std::make_pair(0x1601, 0));
    EXPECT_EQ(at(145), std::make_pair(0x1A00, 0));
    EXPECT_EQ(at(165), std::make_pair(0x1400, 1));
    EXPECT_EQ(at(169), std::make_pair(0x1800, 1));
    EXPECT_EQ(at(181), std::make_pair(0x1017, 0));
    EXPECT_EQ(at(185), std::make_pair(0x3212, 1));
    // The names must follow the same layout. Transmit mappings start at 145 with five rows per
    // PDO, so 148 is the third object of PDO 1 and 162, being 145 + 15 + 2, the second object of
    // PDO 4.
    EXPECT_EQ(sdo.objectTable[148].name, "Transmit PDO 1 Mapping - 3rd Object");
    EXPECT_EQ(sdo.objectTable[162].name, "Transmit PDO 4 Mapping - 2nd Object");
    EXPECT_EQ(sdo.objectTable[167].name, "Receive PDO 2 Communication Parameter - COD-ID");
    EXPECT_EQ(sdo.objectTable[180].name, "Transmit PDO 4 Communication Parameter - Inhibit Time");
}

TEST(ObjectDictionary, GivesEachObjectItsWidth)
{
    const HardwareProtocolCANopenSDO sdo(nullptr, false);
    // The third number is the width in bytes, not the stored code, which is why the comparison
    // below adds one to sizeCode.
    const std::vector<std::tuple<int, int, int>> sizes = {
        {0x1001, 0, 1}, {0x1003, 8, 4}, {0x1008, 32, 1}, {0x3701, 0, 2}, {0x6000, 8, 1}, {0x6040, 0, 2},
        {0x6041, 0, 2}, {0x6060, 0, 1}, {0x6064, 0, 4}, {0x6066, 0, 2}, {0x6098, 0, 1}, {0x60C2, 2, 1},
        {0x60F2, 0, 2}, {0x1600, 4, 4}, {0x1A03, 0, 1}, {0x1401, 2, 1}, {0x1803, 3, 2}, {0x1017, 0, 2},
        {0x3202, 0, 4}, {0x3212, 1, 1},
    };
    for (const auto& [index, sub, size] : sizes) {
        const Hardware::SDOparameter* row = sdo.FindObject(index, sub);
        ASSERT_NE(row, nullptr) << std::hex << index << ":" << sub;
        EXPECT_EQ(row->sizeCode + 1, size) << std::hex << index << ":" << sub;
    }
    // Several of these lie just outside a valid range, such as entry 9 of a history with eight
    // entries or character 33 of a 32-character name. The lookup must return null for them and not
    // a neighbouring row.
    for (const auto& [index, sub] : std::vector<std::pair<int, int>>{{0x6044, 0}, {0x6041, 1}, {0x1003, 9}, {0x1008, 33}, {0x1A04, 0}, {0x2039, 0}})
        EXPECT_EQ(sdo.FindObject(index, sub), nullptr) << std::hex << index << ":" << sub;
}

// The controller and one recording node on a virtual bus.
class SdoOnTheBus : public ::testing::Test {
protected:
    // The comma expression starts the hub before its endpoint is handed to the node. It relies on
    // hub being declared ahead of node, as members are initialised in order of declaration.
    SdoOnTheBus() : hub(Sim::VirtualCanHub::UniqueEndpoint("canopen-sdo")), node((hub.Start(), hub.Endpoint()), 5) {}

    void SetUp() override
    {
        node.Start();
        // The record is added before connecting, so that an answer from node 5 finds a place to be
        // filed from the first frame on.
        drive = &rig.AddDrive(5);
        ASSERT_TRUE(rig.Connect(hub.Endpoint()));
    }

    // SDO frames the node heard before the controller's next request for marker object 0x1017,
    // which every test sends last: frames not sent never show up before it.
    std::vector<CanFrame> HeardUntilMarker()
    {
        rig.sdo.RequestSDO(5, 0x1017, 0);
        // Bytes 1 and 2 hold the object index with the low byte first, so 0x17 and 0x10 identify
        // 0x1017.
        EXPECT_TRUE(node.WaitForReceived([](const CanFrame& f) { return f.data[1] == 0x17 && f.data[2] == 0x10; },
                                         CANopenRig::waitLimit));
        // Identifier 0x605 is 0x600 plus node 5, on which requests and downloads travel. The
        // marker came last and is removed, leaving what the test itself caused.
        std::vector<CanFrame> heard = node.ReceivedOn(0x605);
        heard.pop_back();
        return heard;
    }

    // The order of these members matters at the end as well: rig is destroyed first, then node,
    // and the hub that both are connected to goes last.
    Sim::VirtualCanHub hub;
    CANopenNodeSim node;
    CANopenRig rig;
    jointData* drive = nullptr;
};

// The calls without a width take it from the object table; the one with five arguments states it.
// The frames are then compared byte by byte in the order in which they were sent.
TEST_F(SdoOnTheBus, RequestsAndDownloadsAreExpeditedFramesOfTheirWidth)
{
    rig.sdo.RequestSDO(5, 0x6041, 0);
    rig.sdo.SendSDO(5, 0x6040, 0, 0x0F);
    rig.sdo.SendSDO(5, 0x6060, 0, 0x1234);          // one byte wide: the high bits go
    rig.sdo.SendSDO(5, 0x607A, 0, 0xFFFFFF9Cu);      // -100 as four bytes
    // With a width of three, the top byte 0xAA is dropped and DD CC BB goes out, low byte first.
    // The eighth byte stays 0.
    rig.sdo.SendSDO(5, 0x2000, 3, 3, 0xAABBCCDDu);   // explicit width, object not in the table
    // All 32 bits are set, but the table gives this object two bytes, so FF FF is sent and the
    // rest of the frame is zero.
    rig.sdo.SendSDO(5, 0x3701, 0, static_cast<unsigned>(-1));
    const std::vector<CanFrame> heard = HeardUntilMarker();
    ASSERT_EQ(heard.size(), 6u);
    for (const CanFrame& frame : heard)
        EXPECT_EQ(frame.id, 0x605u);
    // The first byte tells the kind and width: 0x40 asks for a value, while 0x23, 0x27, 0x2B and
    // 0x2F write four, three, two and one bytes. It grows by 4 for each unused data byte.
    EXPECT_EQ(DataOf(heard[0]), (Bytes{0x40, 0x41, 0x60, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(DataOf(heard[1]), (Bytes{0x2B, 0x40, 0x60, 0x00, 0x0F, 0, 0, 0}));
    EXPECT_EQ(DataOf(heard[2]), (Bytes{0x2F, 0x60, 0x60, 0x00, 0x34, 0, 0, 0}));
    EXPECT_EQ(DataOf(heard[3]), (Bytes{0x23, 0x7A, 0x60, 0x00, 0x9C, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(DataOf(heard[4]), (Bytes{0x27, 0x00, 0x20, 0x03, 0xDD, 0xCC, 0xBB, 0}));
    EXPECT_EQ(DataOf(heard[5]), (Bytes{0x2B, 0x01, 0x37, 0x00, 0xFF, 0xFF, 0, 0}));
}

TEST_F(SdoOnTheBus, ObjectsOutsideTheTableAndBadNumbersSendNothing)
{
    LogCapture log;
    rig.sdo.RequestSDO(5, 0x6044, 0);
    rig.sdo.SendSDO(5, 0x6041, 1, 7u);
    // Object 0x6040 is in the table, so here it is the stated width that is refused: an expedited
    // frame has room for one to four bytes, and 0 and 5 lie on either side of that.
    rig.sdo.SendSDO(5, 0x6040, 0, 0, 7u);
    rig.sdo.SendSDO(5, 0x6040, 0, 5, 7u);
    rig.sdo.SendSDO(128, 0x6040, 0, 0x0Fu);    // would land on another node's identifier
    rig.sdo.SendSDO(0, 0x6040, 0, 2, 0x0Fu);
    rig.sdo.SendSDO(5, 0x16040, 0, 2, 0x0Fu);  // would be cut to object 0x6040
    rig.sdo.SendSDO(5, 0x6040, 256, 2, 0x0Fu);
    rig.sdo.RequestSDO(-3, 0x6041, 0);
    // The marker request proves that the link still works, so an empty list means the calls above
    // were refused and not merely delayed.
    EXPECT_TRUE(HeardUntilMarker().empty());
    EXPECT_TRUE(log.Contains("RequestSDO Error: index 0x6044 with subindex 0 not defined!"));
    EXPECT_TRUE(log.Contains("ERROR - could not find SDO 0x6041, subindex 1 in list!"));
    EXPECT_TRUE(log.Contains("CANopen: SDO download to node 128, object 0x6040, subindex 0 refused (out of range)"));
    EXPECT_TRUE(log.Contains("CANopen: SDO download to node 5, object 0x16040, subindex 0 refused (out of range)"));
    EXPECT_TRUE(log.Contains("CANopen: SDO request to node -3 refused, node IDs are 1..127"));
}

TEST_F(SdoOnTheBus, VerboseClientLogsEveryDownload)
{
    // A second client on the rig's own CAN link, so its frames reach the same node while the rig's
    // client stays quiet.
    HardwareProtocolCANopenSDO verbose(&rig.can, true);
    LogCapture log;
    verbose.SendSDO(5, 0x6040, 0, 0x0Fu);
    // A width of 7 can't be sent, yet the call is logged with its value. The single frame counted
    // at the end is the valid download before it.
    verbose.SendSDO(5, 0x6040, 0, 7, 0x1234u);
    verbose.ParseStatusWord(drive, 0x0637);
    EXPECT_TRUE(log.Contains("Send SDO ID: 0x05 Index: 0x6040:00 value: 0x0000000F"));
    EXPECT_TRUE(log.Contains("Send SDO ID: 0x05 Index: 0x6040:00 value: 0x00001234"));
    EXPECT_TRUE(log.Contains("Status ID: 0x05 Code: 0x0637 value: operation_enabled"));
    EXPECT_EQ(HeardUntilMarker().size(), 1u);
}

TEST_F(SdoOnTheBus, UploadsFromTheNodeFillTheRecord)
{
    node.SetObject(0x6064, 0, static_cast<std::uint32_t>(-25050), 4);
    node.SetObject(0x6041, 0, 0x0637, 2);
    node.SetObject(0x4014, 1, 24000, 4);
    node.SetObject(0x607C, 0, 0xFFFFFC18u, 4); // -1000
    rig.sdo.RequestSDO(5, 0x6064, 0);
    rig.sdo.RequestSDO(5, 0x6041, 0);
    rig.sdo.RequestSDO(5, 0x4014, 1);
    rig.sdo.RequestSDO(5, 0x607C, 0);
    // Object 0x607C is asked for last, so its arrival shows that the three earlier answers have
    // been filed as well. The checks below need no waiting of their own.
    ASSERT_TRUE(CANopenRig::WaitUntil([&] { return drive->homeOffset == -1000; }));
    // The raw value -25050 is divided by the gear scale of 100. The supply voltage arrives in
    // thousandths, so 24000 becomes 24.0.
    EXPECT_FLOAT_EQ(drive->position, -250.5f);
    EXPECT_EQ(drive->stateText.get(), "operation_enabled");
    EXPECT_EQ(drive->motorEnabled, 1);
    EXPECT_FLOAT_EQ(drive->supplyVoltage, 24.0f);
}

TEST_F(SdoOnTheBus, DownloadsReachTheNodeAndRejectionsAreLogged)
{
    node.SetObject(0x6040, 0, 0, 2);
    node.SetObject(0x6041, 0, 0x0250, 2, CANopenNodeSim::Access::ReadOnly);
    node.SetObject(0x6060, 0, 0, 2); // the node keeps it wider than the table says
    LogCapture log;
    rig.sdo.SendSDO(5, 0x6040, 0, 0x0F);
    // The width is stated, and it matches the node's, so the read-only access is what makes the
    // node refuse.
    rig.sdo.SendSDO(5, 0x6041, 0, 2, 0x1234);
    // The table makes this a one-byte download while the node expects two, which it answers with
    // an abort for a parameter that is too short.
    rig.sdo.SendSDO(5, 0x6060, 0, 8);
    rig.sdo.RequestSDO(5, 0x6064, 0);
    ASSERT_TRUE(node.WaitForRequests(4, CANopenRig::waitLimit));
    // The upload of 0x6064 was requested last and the node doesn't have that object. Once its
    // abort is logged, the answers to the earlier calls have been handled too.
    ASSERT_TRUE(CANopenRig::WaitUntil([&] { return log.ContainsPart("object: 0x6064"); }));
    EXPECT_EQ(node.Value(0x6040, 0), 0x0Fu);
    EXPECT_EQ(node.Value(0x6041, 0), 0x0250u);
    EXPECT_TRUE(log.Contains("CANopen SDO ERROR: read only entry (object: 0x6041, subindex: 0, device ID: 5)"));
    EXPECT_TRUE(log.Contains("CANopen SDO ERROR: parameter length too short (object: 0x6060, subindex: 0, device ID: 5)"));
    EXPECT_TRUE(log.Contains("CANopen SDO ERROR: object not existing (object: 0x6064, subindex: 0, device ID: 5)"));
    // An abort carries an error code where a value would be. It must not be filed, so the position
    // keeps its initial 0; the refused download of 8 must not show up as the target profile
    // either.
    EXPECT_EQ(drive->position, 0.0f);
    EXPECT_EQ(drive->targetProfile, 0);
}

// Requests are not paired with answers: a lost or missing answer leaves the record as it was,
// and asking again brings the value.
TEST_F(SdoOnTheBus, AnUnansweredRequestLeavesTheRecordUntilAskedAgain)
{
    node.SetObject(0x6064, 0, 10000, 4);
    node.SetObject(0x4014, 3, 351, 4);
    node.SetSilent(true);
    rig.sdo.RequestSDO(5, 0x6064, 0);
    // The silent node must have heard the request before it may speak again. If silence ended
    // sooner, the request could still be answered and the test would lose its first case.
    ASSERT_TRUE(node.WaitForRequests(1, CANopenRig::waitLimit));
    node.SetSilent(false);
    // Identifier 0x585 is 0x580 plus node 5, the answering direction, and byte 1 is the low byte
    // of 0x6064. Answers about other objects still pass.
    hub.SetDropRule([](const CanFrame& f) { return f.id == 0x585 && f.data[1] == 0x64; });
    rig.sdo.RequestSDO(5, 0x6064, 0);
    rig.sdo.RequestSDO(5, 0x4014, 3); // answered after the dropped one, so it shows that one has passed
    // The raw 351 is in tenths of a degree and becomes 35.1, so crossing 35 means that this answer
    // has arrived.
    ASSERT_TRUE(CANopenRig::WaitUntil([&] { return drive->temperature > 35.0f; }));
    EXPECT_EQ(drive->position, 0.0f);
    // An empty rule lets the frames through again; without it the repeated request below would
    // lose its answer as well.
    hub.SetDropRule({});
    rig.sdo.RequestSDO(5, 0x6064, 0);
    EXPECT_TRUE(CANopenRig::WaitUntil([&] { return drive->position == 100.0f; }));
    EXPECT_FLOAT_EQ(drive->temperature, 35.1f);
}

TEST_F(SdoOnTheBus, FinishedHomingReadsThePositionAndRestoresTheLimitSwitchOption)
{
    drive->targetProfile = Hardware::Homing;
    // The homing progress bits of a status word can't give 0xFFFF, so the first answer counts as a
    // change and is acted upon.
    drive->homingStatusBits = 0xFFFF;
    drive->limitSwitchErrorOption = 3;
    LogCapture log;
    rig.Deliver(0x585, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x02, 0, 0}); // homing active
    // The same status again must change nothing: the line "Homing active" is expected once,
    // although the answer came twice.
    rig.Deliver(0x585, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x02, 0, 0});
    EXPECT_FALSE(drive->referenced);
    EXPECT_EQ(drive->homingState, 4);
    // The bytes 0x37 and 0x16 form 0x1637, in which bits 10 and 12 are set: target reached and
    // homing attained. The earlier 0x0237 has neither.
    rig.Deliver(0x585, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x16, 0, 0}); // 0x1400: done
    EXPECT_TRUE(drive->referenced);
    EXPECT_EQ(drive->homingState, 5);
    EXPECT_EQ(log.Count("Joint 5: Homing active"), 1);
    EXPECT_TRUE(log.Contains("Joint 5: Homing done"));
    EXPECT_TRUE(log.Contains("CANopen: Homing finished joint 5"));
    const std::vector<CanFrame> heard = HeardUntilMarker();
    ASSERT_EQ(heard.size(), 2u);
    // Finishing triggers two frames in this order: a request for the position, then a download
    // that writes the remembered option 3 back to 0x3701. The repeated status while homing was
    // active sent nothing.
    EXPECT_EQ(DataOf(heard[0]), (Bytes{0x40, 0x64, 0x60, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(DataOf(heard[1]), (Bytes{0x2B, 0x01, 0x37, 0x00, 0x03, 0, 0, 0}));
}

// A status word and its expected reading. Small differences matter: 0x0637 is operation enabled,
// while 0x0007, with bit 5 clear, is a quick stop. Of the states listed, operation_enabled alone
// counts as enabled.
struct StatusCase {
    unsigned statusWord;
    const char* state;
    int enabled;
};

class StatusWordTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusWordTest, NamesTheStateAndWhetherTheDriveFollowsSetPoints)
{
    const StatusCase& c = GetParam();
    HardwareProtocolCANopenSDO sdo(nullptr, false);
    jointData record;
    // Begins with the opposite of the expected value, so a parser that left the field alone would
    // fail in every case.
    record.motorEnabled = 1 - c.enabled;
    EXPECT_EQ(sdo.ParseStatusWord(&record, c.statusWord), c.state);
    EXPECT_EQ(record.stateText.get(), c.state);
    EXPECT_EQ(record.motorEnabled, c.enabled);
    // The status word is 16 bits wide. From 0x1FFFF637 the record keeps 0xF637, and the state is
    // read from those bits.
    EXPECT_EQ(record.statusWord, c.statusWord & 0xFFFF);
    EXPECT_EQ(record.homingState, 0); // not homing: no progress followed
}

// A drive in fault or switched off counts as not enabled (not only one that is switched on).
INSTANTIATE_TEST_SUITE_P(States, StatusWordTest,
                         ::testing::Values(StatusCase{0x0637, "operation_enabled", 1}, StatusCase{0x0633, "switched_on", 0},
                                           StatusCase{0x0008, "fault", 0}, StatusCase{0x0021, "ready_to_switch_on", 0},
                                           StatusCase{0x0250, "switch_on_disabled", 0}, StatusCase{0x0000, "not_ready_to_switch_on", 0},
                                           StatusCase{0x0007, "quick_stop_active", 0}, StatusCase{0x000F, "fault_reaction_active", 0},
                                           StatusCase{0x0001, "start_up", 0}, StatusCase{0x1FFFF637, "operation_enabled", 1}));

// One SDO answer (all 8 bytes) for one record, and what it must leave there.
struct AnswerCase {
    const char* name;
    // Zero creates a drive, other values an I/O module. The type decides which objects are filed:
    // a digital input group sent by a drive must leave its record unchanged.
    int moduleType;
    // Command, index with the low byte first, subindex, then the value, low byte first. In the
    // position case, 0x10 0x27 is 0x2710 or 10000, which the gear scale of 100 turns into 100.0.
    Bytes bytes;
    // May be null. It gives a field a value the answer must replace or keep, such as outputBytes
    // set to 4 before an answer of 0, or an old position that survives when the gear scale is 0.
    std::function<void(jointData&)> prepare;
    // Called without a null check, so each case needs one. It can also cover neighbours of the
    // value: input group 8 must put 0xA5 into the top byte of digitalInputs and leave the other
    // seven as they were.
    std::function<void(const jointData&)> check;
    const char* line; // a log line the answer must produce, or ""
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, FilesTheValueWithItsType)
{
    const AnswerCase& c = GetParam();
    CANopenRig rig;
    jointData& record = c.moduleType == 0 ? rig.AddDrive(3) : rig.AddIOModule(3);
    if (c.prepare)
        c.prepare(record);
    LogCapture log;
    // Handed straight to the client, with no bus in between, so the record can be checked right
    // after the call. The true size is passed along because one case is an answer of just five
    // bytes.
    rig.Deliver(0x583, static_cast<int>(c.bytes.size()), c.bytes.data());
    c.check(record);
    if (*c.line != '\0') {
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
}

// Expects the values of a fresh record. Shared by the answers that must be ignored: an object of
// the wrong module type, a download confirmation, and a frame that is too short to hold a value.
const auto unchangedDrive = [](const jointData& r) {
    EXPECT_EQ(r.position, 0.0f);
    EXPECT_EQ(r.statusWord, 0);
    EXPECT_EQ(r.stateText.get(), "na");
    EXPECT_EQ(r.digitalInputs, 0u);
    EXPECT_EQ(r.inputBytes, 0);
};

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"Position", 0, {0x43, 0x64, 0x60, 0x00, 0x10, 0x27, 0x00, 0x00}, nullptr,
                   [](const jointData& r) { EXPECT_FLOAT_EQ(r.position, 100.0f); }, ""},
        AnswerCase{"PositionWithoutGearScaleKeepsTheLast", 0, {0x43, 0x64, 0x60, 0x00, 0x10, 0x27, 0x00, 0x00},
                   [](jointData& r) { r.gearScale = 0.0f; r.position = 5.0f; },
                   [](const jointData& r) { EXPECT_EQ(r.position, 5.0f); }, ""},
        AnswerCase{"NegativePositionWithZero", 0, {0x43, 0x64, 0x60, 0x00, 0x00, 0x00, 0x00, 0x80},
                   [](jointData& r) { r.gearZero = 1000.0f; r.gearScale = 1.0f; },
                   [](const jointData& r) { EXPECT_FLOAT_EQ(r.position, -2147483648.0f - 1000.0f); }, ""},
        AnswerCase{"ControlWord", 0, {0x4B, 0x40, 0x60, 0x00, 0x0F, 0x80, 0xAA, 0xAA}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.controlWord, 0x800F); }, ""},
        AnswerCase{"ModeOfOperation", 0, {0x4F, 0x60, 0x60, 0x00, 0x08, 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.targetProfile, Hardware::CyclicSynchronousPosition); }, ""},
        AnswerCase{"UnknownMode", 0, {0x4F, 0x60, 0x60, 0x00, 0xFD, 0, 0, 0}, [](jointData& r) { r.targetProfile = 3; },
                   [](const jointData& r) { EXPECT_EQ(r.targetProfile, 0); }, ""},
        AnswerCase{"ActualProfileMismatch", 0, {0x4F, 0x61, 0x60, 0x00, 0x01, 0, 0, 0}, [](jointData& r) { r.targetProfile = 3; },
                   [](const jointData& r) { EXPECT_EQ(r.actualProfile, 1); },
                   "CANopen: Actual profile 1 of joint 3 does not match target profile 3."},
        AnswerCase{"HomeOffsetSigned", 0, {0x43, 0x7C, 0x60, 0x00, 0x18, 0xFC, 0xFF, 0xFF}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.homeOffset, -1000); }, "CANopen: Got homing offset of joint with id 3: -1000"},
        AnswerCase{"HomingMethodSigned", 0, {0x4F, 0x98, 0x60, 0x00, 0xFE, 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.homingMethod, -2); }, "CANopen: Got homing method of joint with ID 3: -2"},
        AnswerCase{"LimitSwitchOptionSigned", 0, {0x4B, 0x01, 0x37, 0x00, 0xFF, 0xFF, 0x12, 0x34}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.limitSwitchErrorOption, -1); },
                   "CANopen: Got limit switch error option code of joint with ID 3: -1"},
        AnswerCase{"CaptureModeUnsigned", 0, {0x43, 0x43, 0x32, 0x01, 0x00, 0x00, 0x00, 0x80}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.homingCaptureMode, 0x80000000u); },
                   "CANopen: Got homing capture mode for joint with ID 3: unknown"},
        AnswerCase{"CaptureModeBothEdges", 0, {0x43, 0x43, 0x32, 0x01, 0x03, 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.homingCaptureMode, 3u); },
                   "CANopen: Got homing capture mode for joint with ID 3: both edges"},
        AnswerCase{"SubmodeClosedLoop", 0, {0x43, 0x02, 0x32, 0x00, 0x41, 0, 0, 0x80}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.motorSubmode, 0x80000041u); }, "CANopen: Joint 3 is in BLDC mode"},
        AnswerCase{"SubmodeOpenLoopWithoutReduction", 0, {0x43, 0x02, 0x32, 0x00, 0x00, 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.motorSubmode, 0u); },
                   "CANopen: WARNING! Open loop current reduction not enabled for joint 3. Is this intended?"},
        AnswerCase{"CurrentComponent", 0, {0x43, 0x39, 0x20, 0x04, 0xD0, 0x07, 0, 0}, [](jointData& r) { r.motorCurrent1 = 1.5f; },
                   [](const jointData& r) {
                       // The raw 0x07D0 is 2000 thousandths, or 2.0. The total combines both
                       // components as a vector: the root of 1.5 squared plus 2.0 squared is 2.5,
                       // kept as 2500 in thousandths.
                       EXPECT_FLOAT_EQ(r.motorCurrent2, 2.0f);
                       EXPECT_FLOAT_EQ(r.current, 2500.0f);
                   },
                   ""},
        AnswerCase{"NegativeCurrent", 0, {0x43, 0x39, 0x20, 0x01, 0x18, 0xFC, 0xFF, 0xFF}, nullptr,
                   [](const jointData& r) {
                       EXPECT_FLOAT_EQ(r.motorCurrent1, -1.0f);
                       // The component keeps its sign, but the total is a magnitude and so comes
                       // out positive.
                       EXPECT_FLOAT_EQ(r.current, 1000.0f);
                   },
                   ""},
        AnswerCase{"SupplyVoltage", 0, {0x43, 0x14, 0x40, 0x01, 0xC0, 0x5D, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_FLOAT_EQ(r.supplyVoltage, 24.0f); }, ""},
        AnswerCase{"NegativeTemperature", 0, {0x43, 0x14, 0x40, 0x03, 0x9C, 0xFF, 0xFF, 0xFF}, nullptr,
                   [](const jointData& r) { EXPECT_FLOAT_EQ(r.temperature, -10.0f); }, ""},
        AnswerCase{"ErrorCount", 0, {0x4F, 0x03, 0x10, 0x00, 0xFA, 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.errorCount, 250); }, ""},
        AnswerCase{"DeviceNameCharacter", 0, {0x4F, 0x08, 0x10, 0x01, 'N', 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_STREQ(r.deviceName, "N"); }, ""},
        AnswerCase{"DeviceNameEndsAtAnUnprintableByte", 0, {0x4F, 0x08, 0x10, 0x03, 0x07, 0, 0, 0},
                   [](jointData& r) { std::snprintf(r.deviceName, sizeof r.deviceName, "%s", "ABCDE"); },
                   [](const jointData& r) { EXPECT_STREQ(r.deviceName, "AB"); }, ""},
        AnswerCase{"FirmwareLastCharacter", 0, {0x4F, 0x0A, 0x10, 0x20, 'z', 0, 0, 0}, nullptr,
                   [](const jointData& r) {
                       // Subindices count characters from 1, so 0x20, which is 32, fills position
                       // 31. Position 32 must remain the terminator, and the next case checks that
                       // subindex 33 can't overwrite it.
                       EXPECT_EQ(r.firmwareVersion[31], 'z');
                       EXPECT_EQ(r.firmwareVersion[32], '\0');
                   },
                   ""},
        AnswerCase{"DeviceTextBeyondItsBuffer", 0, {0x4F, 0x0A, 0x10, 0x21, 'z', 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.firmwareVersion[32], '\0'); }, ""},
        AnswerCase{"InputGroups", 1, {0x4F, 0x00, 0x60, 0x00, 0x02, 0, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.inputBytes, 2); },
                   "CANopen: Got number of DIn subindices for module with ID 3: 2 (up to 16 inputs)"},
        AnswerCase{"NoOutputGroups", 1, {0x4F, 0x00, 0x62, 0x00, 0x00, 0, 0, 0}, [](jointData& r) { r.outputBytes = 4; },
                   [](const jointData& r) { EXPECT_EQ(r.outputBytes, 0); }, "CANopen: No DOut on IO module with ID 3"},
        AnswerCase{"InputGroupKeepsTheOthers", 1, {0x4F, 0x00, 0x60, 0x08, 0xA5, 0, 0, 0},
                   [](jointData& r) { r.digitalInputs = 0x00FF00000000FF01ull; },
                   [](const jointData& r) { EXPECT_EQ(r.digitalInputs, 0xA5FF00000000FF01ull); }, ""},
        AnswerCase{"DriveObjectOfAnIOModule", 1, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x06, 0, 0}, nullptr, unchangedDrive, ""},
        AnswerCase{"IOObjectOfADrive", 0, {0x4F, 0x00, 0x60, 0x01, 0xFF, 0, 0, 0}, nullptr, unchangedDrive, ""},
        AnswerCase{"DownloadConfirmation", 0, {0x60, 0x64, 0x60, 0x00, 0x10, 0x27, 0, 0}, nullptr, unchangedDrive, ""},
        AnswerCase{"DriveObjectNotDecoded", 0, {0x43, 0x7B, 0x60, 0x01, 0x10, 0x27, 0, 0}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.softwareLimitMin, 0); }, ""},
        AnswerCase{"SoftwareLimitMinSigned", 0, {0x43, 0x7D, 0x60, 0x01, 0xD8, 0xDC, 0xFF, 0xFF}, nullptr,
                   [](const jointData& r) {
                       // The bytes D8 DC FF FF are 0xFFFFDCD8, which is -9000 when read as signed.
                       // Subindex 1 is the lower limit and must leave the upper one untouched.
                       EXPECT_EQ(r.softwareLimitMin, -9000);
                       EXPECT_EQ(r.softwareLimitMax, 0);
                   },
                   ""},
        AnswerCase{"SoftwareLimitMax", 0, {0x43, 0x7D, 0x60, 0x02, 0x28, 0x23, 0x00, 0x00}, nullptr,
                   [](const jointData& r) {
                       EXPECT_EQ(r.softwareLimitMax, 9000);
                       EXPECT_EQ(r.softwareLimitMin, 0);
                   },
                   ""},
        AnswerCase{"SoftwareLimitsOfAnIOModule", 1, {0x43, 0x7D, 0x60, 0x01, 0xD8, 0xDC, 0xFF, 0xFF}, nullptr,
                   [](const jointData& r) { EXPECT_EQ(r.softwareLimitMin, 0); }, ""},
        AnswerCase{"ShortAnswer", 0, {0x43, 0x64, 0x60, 0x00, 0x10}, nullptr, unchangedDrive,
                   "CANopen: Ignored SDO answer of 5 bytes from device 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorRegisterAnswer, AskedForTheNewestHistoryEntryOnlyWhenSet)
{
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("canopen-errreg"));
    // The hub must be running before the node and the rig connect to its endpoint.
    hub.Start();
    Sim::CANopenNodeSim node(hub.Endpoint(), 3);
    node.Start();
    CANopenRig rig;
    jointData& drive = rig.AddDrive(3);
    ASSERT_TRUE(rig.Connect(hub.Endpoint()));
    // An error register of 0 comes first and must ask for nothing. The value 4 then leads to a
    // request for 0x1003, subindex 1, where CANopen keeps the newest error.
    rig.Deliver(0x583, {0x4F, 0x01, 0x10, 0x00, 0x00, 0, 0, 0});
    rig.Deliver(0x583, {0x4F, 0x01, 0x10, 0x00, 0x04, 0, 0, 0});
    EXPECT_EQ(drive.errorRegister, 4);
    rig.sdo.RequestSDO(3, 0x1017, 0);
    // Two requests are due: the one for the error history and the one for 0x1017 just sent, which
    // follows it and closes the sequence.
    ASSERT_TRUE(node.WaitForRequests(2, CANopenRig::waitLimit));
    const std::vector<CanFrame> heard = node.ReceivedOn(0x603);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(DataOf(heard[0]), (Bytes{0x40, 0x03, 0x10, 0x01, 0, 0, 0, 0}));
}

} // namespace
