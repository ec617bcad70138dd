// CANopen error decoding: emergency frames, error registers, error-history entries and SDO aborts into their log lines.
#include "sim/CANopenNodeSim.h"
#include "sim/VirtualCanHub.h"
#include "support/CANopenRig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Hardware::HardwareProtocolCANopenSDO;
using TestSupport::CANopenRig;
using TestSupport::LogCapture;

// Lines of the log that start with prefix.
std::vector<std::string> LinesStarting(const LogCapture& log, const std::string& prefix)
{
    // Searching with rfind from position 0 can only match at the very start of the text, so this
    // is a starts-with test that doesn't scan the rest of the line. The result keeps the log's
    // order and is empty when nothing matches; tests that compare whole vectors rely on both.
    std::vector<std::string> result;
    for (const std::string& text : log.Texts())
        if (text.rfind(prefix, 0) == 0)
            result.push_back(text);
    return result;
}

// One emergency frame and what the log must show for it. The beginning of the expected line also
// selects the check: empty means no line at all, "CANopen: Ignored" means a refused frame, and
// other text means a decoded emergency.
struct EmergencyCase {
    const char* name;
    // 0 registers node 4 as a drive, other values as an I/O module.
    int moduleType;
    std::vector<unsigned char> bytes;
    const char* line; // "" for none
};

class EmergencyTest : public ::testing::TestWithParam<EmergencyCase> {};

// Delivers the frame straight to the rig, without a bus, and sorts the resulting lines by prefix
// so that a decoded message and a refused one cannot be mistaken for each other.
TEST_P(EmergencyTest, LogsTheFrameOfNodeFour)
{
    const EmergencyCase& c = GetParam();
    CANopenRig rig;
    if (c.moduleType == 0)
        rig.AddDrive(4);
    else
        rig.AddIOModule(4);
    LogCapture log;
    // Emergency frames use the identifier 0x080 plus the node ID, so 0x084 is node 4. The length
    // comes from the case, which lets ShortFrame pass only 3 bytes.
    rig.Deliver(0x084, static_cast<int>(c.bytes.size()), c.bytes.data());
    const std::vector<std::string> lines = LinesStarting(log, "Received EMERGENCY");
    const std::vector<std::string> ignored = LinesStarting(log, "CANopen: Ignored");
    if (std::string(c.line).empty()) {
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_TRUE(ignored.empty());
    } else if (std::string(c.line).rfind("CANopen: Ignored", 0) == 0) {
        EXPECT_TRUE(lines.empty());
        // A fatal check, because the next line indexes the vector.
        ASSERT_EQ(ignored.size(), 1u);
        EXPECT_EQ(ignored[0], c.line);
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
    }
}

// Bytes 0-1 hold the error code with the low byte first, byte 2 the error register, and bytes 3-7
// the manufacturer field with the high byte first. So 11 86 80 00 00 00 01 02 reads as code
// 0x8611, register 0x80 and manufacturer error 0x102. The field needs 40 bits, as 0x123456789A
// shows. Code and register both zero give no line, even with manufacturer bytes set; either one
// alone is enough to be logged. For an I/O module, register and code appear as plain hex instead
// of drive texts.
INSTANTIATE_TEST_SUITE_P(
    Frames, EmergencyTest,
    ::testing::Values(
        EmergencyCase{"AllZero", 0, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
        EmergencyCase{"ErrorsGoneWithManufacturerBytes", 0, {0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A}, ""},
        EmergencyCase{"PositionLag", 0, {0x11, 0x86, 0x80, 0, 0, 0, 0x01, 0x02},
                      "Received EMERGENCY message from joint 4: err reg 'MAN', err code 'error in position monitoring: "
                      "position lag too large', manufacturer err '0x102'"},
        EmergencyCase{"FortyBitManufacturerField", 0, {0x11, 0x86, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9A},
                      "Received EMERGENCY message from joint 4: err reg 'MAN', err code 'error in position monitoring: "
                      "position lag too large', manufacturer err '0x123456789A'"},
        EmergencyCase{"IOModule", 1, {0x11, 0x86, 0x80, 0, 0, 0, 0x01, 0x02},
                      "Received EMERGENCY message from device 4 (not a motor): err reg '0x80', err code '0x8611', "
                      "manufacturer err '0x102'"},
        EmergencyCase{"IOModuleFortyBits", 1, {0x11, 0x86, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                      "Received EMERGENCY message from device 4 (not a motor): err reg '0x80', err code '0x8611', "
                      "manufacturer err '0xFFFFFFFFFF'"},
        EmergencyCase{"UnnamedBitAndUnknownCode", 0, {0x30, 0x55, 0x40, 0, 0, 0, 0, 0},
                      "Received EMERGENCY message from joint 4: err reg 'UNKNOWN', err code 'unknown 0x5530', manufacturer err '0x0'"},
        EmergencyCase{"CodeWithoutRegister", 0, {0x00, 0x10, 0x00, 0, 0, 0, 0, 0},
                      "Received EMERGENCY message from joint 4: err reg 'none', err code 'general error', manufacturer err '0x0'"},
        EmergencyCase{"RegisterWithoutCode", 0, {0x00, 0x00, 0x09, 0, 0, 0, 0, 0},
                      "Received EMERGENCY message from joint 4: err reg 'GEN_TEMP', err code 'n/a', manufacturer err '0x0'"},
        EmergencyCase{"ShortFrame", 0, {0x11, 0x86, 0x80}, "CANopen: Ignored EMERGENCY message of 3 bytes from device 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names are joined with underscores from the lowest bit up: 0x89 has bits 0, 3 and 7 and gives
// GEN_TEMP_MAN. Bit 6 has no name, so it reads UNKNOWN when alone but is dropped beside a named
// bit, as 0x41 and 0xFF show. Zero gives an empty string here; the log lines print 'none' for it.
TEST(ErrorRegisterText, NamesTheSetBitsFromBitZeroUp)
{
    const std::vector<std::pair<unsigned char, std::string>> cases = {
        {0x00, ""},
        {0x01, "GEN"},
        {0x40, "UNKNOWN"},
        {0x89, "GEN_TEMP_MAN"},
        {0x41, "GEN"},
        {0x20, "PROF"},
        {0xFF, "GEN_CUR_VOL_TEMP_COM_PROF_MAN"},
    };
    // The cast makes a failure print the register as a number rather than as a character.
    for (const auto& [reg, text] : cases)
        EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorRegister(reg), text) << int(reg);
}

// Codes without a text are printed in hex without zero padding, so 0x000A becomes 0xa. Code 0
// counts as known and reads n/a.
TEST(ErrorCodeText, KnownCodesAndLowerCaseHexForOthers)
{
    const std::vector<std::pair<unsigned short, std::string>> cases = {
        {0x0000, "n/a"},
        {0x8130, "life guard or heart beat error"},
        {0x8612, "error in position monitoring: end switch and tolerance zone exceeded"},
        {0x6320, "nominal current needs to be set (0x203B:01)"},
        {0x5530, "unknown 0x5530"},
        {0x000A, "unknown 0xa"},
        {0xFFFF, "unknown 0xffff"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(HardwareProtocolCANopenSDO::ParseErrorCode(code), text) << code;
}

// An error-history answer of object 0x1003: code in bytes 4-5, class in byte 6, number in byte 7.
void DeliverHistory(CANopenRig& rig, int node, int entry, unsigned short code, unsigned char reg, unsigned char number)
{
    // 0x43 marks an expedited SDO answer carrying four data bytes. The index follows low byte
    // first, then the entry as subindex, which becomes the number after "Error #". The code is
    // split the same way: 0x8611 is sent as 11 86.
    rig.Deliver(0x580 + node, {0x43, 0x03, 0x10, static_cast<unsigned char>(entry), static_cast<unsigned char>(code),
                               static_cast<unsigned char>(code >> 8), reg, number});
}

struct HistoryCase {
    unsigned char number;
    unsigned char reg;
    unsigned short code;
    const char* line;
};

class HistoryEntryTest : public ::testing::TestWithParam<HistoryCase> {};

// Each case gets its own rig, so no error class has been reported for the node before and the
// entry cannot be held back as a repeat.
TEST_P(HistoryEntryTest, LogsTheEntryOfAFreshNode)
{
    const HistoryCase& c = GetParam();
    CANopenRig rig;
    rig.AddDrive(6);
    LogCapture log;
    DeliverHistory(rig, 6, 3, c.code, c.reg, c.number);
    // Comparing the whole vector also proves that the answer produced exactly one such line.
    EXPECT_EQ(LinesStarting(log, "CANopen: Error #"), std::vector<std::string>{c.line});
}

// Class, number and code are translated independently, so an unknown value in one does not hide
// the others. Number 27 still has a text, while 28 falls back to 0x1c. Class 0x81 has bits 0 and 7
// and gives GEN_MAN.
INSTANTIATE_TEST_SUITE_P(
    Entries, HistoryEntryTest,
    ::testing::Values(
        HistoryCase{0, 0x01, 0x6010, "CANopen: Error #3 at joint 6: class='GEN' number='Watchdog-Reset' code='software reset (watchdog)'"},
        HistoryCase{13, 0x81, 0x8611,
                    "CANopen: Error #3 at joint 6: class='GEN_MAN' number='Fault due to following error' code='error in position "
                    "monitoring: position lag too large'"},
        HistoryCase{21, 0x08, 0x7600,
                    "CANopen: Error #3 at joint 6: class='TEMP' number='Nonvolatile memory full, restart required' "
                    "code='nonvolatile memory full or corrupt, restart needed'"},
        HistoryCase{27, 0x10, 0x8000,
                    "CANopen: Error #3 at joint 6: class='COM' number='Unexpected Sync length' code='error at field bus monitoring'"},
        HistoryCase{28, 0x00, 0x1234, "CANopen: Error #3 at joint 6: class='none' number='unknown 0x1c' code='unknown 0x1234'"},
        HistoryCase{255, 0x40, 0x0000, "CANopen: Error #3 at joint 6: class='UNKNOWN' number='unknown 0xff' code='n/a'"}));

// An answer for the error register is logged as entry #0, with 0xff and 0xffff in place of the
// number and code it doesn't carry. Its class is then remembered for the node and compared with
// the entries that follow.
TEST(ErrorHistory, AnEntryOfTheClassJustReportedIsNotRepeated)
{
    CANopenRig rig;
    rig.AddDrive(2);
    LogCapture log;
    rig.Deliver(0x582, {0x4F, 0x01, 0x10, 0x00, 0x01, 0, 0, 0}); // error register 0x01
    // Held back because its class 0x01 equals the register just reported, although its code and
    // number are new.
    DeliverHistory(rig, 2, 1, 0x1000, 0x01, 4);
    // Class 0x05 has bits 0 and 2, differs from the remembered 0x01 and is therefore logged.
    DeliverHistory(rig, 2, 1, 0x3100, 0x05, 2);
    EXPECT_EQ(LinesStarting(log, "CANopen: Error #"),
              (std::vector<std::string>{
                  "CANopen: Error #0 at joint 2: class='GEN' number='unknown 0xff' code='unknown 0xffff'",
                  "CANopen: Error #1 at joint 2: class='GEN_VOL' number='Output current too high' code='over-/undercurrent at input of control'",
              }));
    // Still 1 after the entry of class 0x05: history entries do not overwrite the register kept in
    // the record.
    EXPECT_EQ(rig.records[0].errorRegister, 1);
}

// With one remembered class for the whole bus the second node's failure would never be logged.
TEST(ErrorHistory, TwoNodesFailingWithTheSameClassAreBothReported)
{
    CANopenRig rig;
    rig.AddDrive(1);
    rig.AddDrive(2);
    LogCapture log;
    rig.Deliver(0x581, {0x4F, 0x01, 0x10, 0x00, 0x01, 0, 0, 0});
    rig.Deliver(0x582, {0x4F, 0x01, 0x10, 0x00, 0x01, 0, 0, 0});
    // The entries arrive in the opposite order to the registers, so each line must take its joint
    // from its own frame and not from the node heard first.
    DeliverHistory(rig, 2, 1, 0x8611, 0x81, 13);
    DeliverHistory(rig, 1, 1, 0x8611, 0x81, 13);
    EXPECT_EQ(LinesStarting(log, "CANopen: Error #"),
              (std::vector<std::string>{
                  "CANopen: Error #0 at joint 1: class='GEN' number='unknown 0xff' code='unknown 0xffff'",
                  "CANopen: Error #0 at joint 2: class='GEN' number='unknown 0xff' code='unknown 0xffff'",
                  "CANopen: Error #1 at joint 2: class='GEN_MAN' number='Fault due to following error' code='error in position "
                  "monitoring: position lag too large'",
                  "CANopen: Error #1 at joint 1: class='GEN_MAN' number='Fault due to following error' code='error in position "
                  "monitoring: position lag too large'",
              }));
}

// An SDO abort frame and the text expected for it, without the log prefix.
struct AbortCase {
    const char* name;
    int node;
    std::vector<unsigned char> bytes;
    const char* text; // "" when the abort is not reported
};

class AbortTest : public ::testing::TestWithParam<AbortCase> {};

// Checks the same bytes twice: first the text returned by the parser, then the path from a
// delivered frame to the log, which puts the prefix before that text.
TEST_P(AbortTest, LogsTheReasonAndLeavesTheRecord)
{
    const AbortCase& c = GetParam();
    CANopenRig rig;
    jointData& drive = rig.AddDrive(c.node);
    // Values that differ from zero, so that an abort wrongly stored as object data would show in
    // the record.
    drive.position = 12.5f;
    drive.controlWord = 0x0F;
    LogCapture log;
    EXPECT_EQ(rig.sdo.ParseSDOError(&drive, static_cast<int>(c.bytes.size()), c.bytes.data(), 0), c.text);
    rig.Deliver(0x580 + c.node, static_cast<int>(c.bytes.size()), c.bytes.data());
    const std::vector<std::string> lines = LinesStarting(log, "CANopen SDO ERROR: ");
    if (std::string(c.text).empty())
        EXPECT_TRUE(lines.empty());
    else
        EXPECT_EQ(lines, std::vector<std::string>{"CANopen SDO ERROR: " + std::string(c.text)});
    EXPECT_EQ(drive.position, 12.5f);
    EXPECT_EQ(drive.controlWord, 0x0F);
    EXPECT_EQ(drive.stateText.get(), "na");
}

// After 0x80 come the index with the low byte first, the subindex and a 32-bit abort code, also
// low byte first: 00 00 02 06 is 0x06020000. Unknown codes are printed in hex without leading
// zeros, so 0x05040000 reads 5040000. The last two cases, for objects 0x1008 and 0x100A, must give
// neither a text nor a log line.
INSTANTIATE_TEST_SUITE_P(
    Frames, AbortTest,
    ::testing::Values(
        AbortCase{"ObjectNotExisting", 3, {0x80, 0x41, 0x60, 0x00, 0x00, 0x00, 0x02, 0x06},
                  "object not existing (object: 0x6041, subindex: 0, device ID: 3)"},
        AbortCase{"UnknownCode", 1, {0x80, 0x40, 0x60, 0x00, 0x00, 0x00, 0x04, 0x05},
                  "unknown error: 5040000 (object: 0x6040, subindex: 0, device ID: 1)"},
        AbortCase{"PdoState", 9, {0x80, 0x00, 0x16, 0x02, 0x22, 0x00, 0x00, 0x08},
                  "data cannot be read ot stored in this state (could not configure PDO) (object: 0x1600, subindex: 2, device ID: 9)"},
        AbortCase{"ValueTooGreat", 2, {0x80, 0x99, 0x60, 0x02, 0x31, 0x00, 0x09, 0x06},
                  "value too great (object: 0x6099, subindex: 2, device ID: 2)"},
        AbortCase{"CodeZero", 2, {0x80, 0x05, 0x00, 0xFF, 0, 0, 0, 0}, "unknown error: 0 (object: 0x5, subindex: 255, device ID: 2)"},
        AbortCase{"DeviceName", 3, {0x80, 0x08, 0x10, 0x07, 0x00, 0x00, 0x09, 0x06}, ""},
        AbortCase{"SoftwareVersion", 3, {0x80, 0x0A, 0x10, 0x21, 0x00, 0x00, 0x09, 0x06}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Over the bus: an emergency makes the controller read the error register, a set register the
// newest history entry, and each answer is logged.
TEST(EmergencyOnTheBus, LeadsToTheErrorRegisterAndTheNewestHistoryEntry)
{
    // The hub has to run before the node and the rig connect to its endpoint.
    Sim::VirtualCanHub hub(Sim::VirtualCanHub::UniqueEndpoint("canopen-emcy"));
    hub.Start();
    Sim::CANopenNodeSim node(hub.Endpoint(), 5);
    node.SetObject(0x1001, 0, 0x81, 1, Sim::CANopenNodeSim::Access::ReadOnly);
    // Packed so that the low byte goes out first: 0x0D808611 is sent as 11 86 80 0D, meaning code
    // 0x8611, class 0x80 and number 13. The class differs from the register value 0x81, otherwise
    // the entry would be held back as a repeat.
    node.SetObject(0x1003, 1, 0x8611u | (0x80u << 16) | (13u << 24), 4, Sim::CANopenNodeSim::Access::ReadOnly);
    node.Start();
    CANopenRig rig;
    rig.AddDrive(5);
    LogCapture log;
    ASSERT_TRUE(rig.Connect(hub.Endpoint()));

    node.SendEmergency({0x11, 0x86, 0x81, 0, 0, 0, 0, 0x0D});
    const std::string historyLine = "CANopen: Error #1 at joint 5: class='MAN' number='Fault due to following error' "
                                    "code='error in position monitoring: position lag too large'";
    // The first request reads the error register, and the answer to it triggers the second, which
    // reads the history.
    ASSERT_TRUE(CANopenRig::WaitUntil([&] { return node.RequestCount() >= 2; }));
    EXPECT_TRUE(log.Contains("Received EMERGENCY message from joint 5: err reg 'GEN_MAN', err code 'error in position "
                             "monitoring: position lag too large', manufacturer err '0xD'"));
    // Needs its own wait: the node counts a request on arrival, before its answer has travelled
    // back and been logged.
    EXPECT_TRUE(CANopenRig::WaitUntil([&] { return log.Contains(historyLine); }));
    const std::vector<Hardware::CanFrame> requests = node.ReceivedOn(0x605);
    // Exactly two requests: the history answer must not start another read.
    ASSERT_EQ(requests.size(), 2u);
    // 0x40 asks for an upload; 01 10 00 is object 0x1001, subindex 0.
    EXPECT_EQ(std::vector<unsigned char>(requests[0].data, requests[0].data + 8),
              (std::vector<unsigned char>{0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}));
    // Object 0x1003, subindex 1, which holds the newest entry.
    EXPECT_EQ(std::vector<unsigned char>(requests[1].data, requests[1].data + 8),
              (std::vector<unsigned char>{0x40, 0x03, 0x10, 0x01, 0, 0, 0, 0}));
    EXPECT_EQ(rig.records[0].errorRegister, 0x81);
    EXPECT_TRUE(log.Contains("CANopen: Error #0 at joint 5: class='GEN_MAN' number='unknown 0xff' code='unknown 0xffff'"));
}

} // namespace
