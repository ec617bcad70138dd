/*
 * Gives the bus operations neutral bodies, so that a protocol overrides only what its bus
 * supports; without overrides the object reports no connection and disabled motors. A few
 * functions hold logic shared by the protocols and reach the bus through the virtual ones:
 * GetErrorShort through GetError, SetPointRange through RawPositionRange, ReferenceReset through
 * ReferenceSingleJoint and ResetError. They work on the module records and group counts, which the
 * derived protocol must fill first.
 */
#include "hardware/HardwareProtocol.h"

#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"

#include <algorithm>
#include <cmath>
#include <utility>

HardwareProtocol::HardwareProtocol(RobotKinematic* kinematic, Clock& clock)
    : can(clock), kinematic(kinematic), clock_(clock)
{
}

HardwareProtocol::~HardwareProtocol() = default;

void HardwareProtocol::Init(const std::string&, const std::string&, const std::string&) {}
void HardwareProtocol::InitDIOModules(int) {}
void HardwareProtocol::InitTool(int, int, float, float) {}
void HardwareProtocol::InitExternalJoint(const ExternalAxis&) {}
bool HardwareProtocol::Connect() { return false; }
void HardwareProtocol::Disconnect() {}
bool HardwareProtocol::GetConnectionStatus() { return false; }
void HardwareProtocol::GetError(std::string&, std::string&) {}
void HardwareProtocol::GetError(std::string*) {}
void HardwareProtocol::GetErrorHexCode(int*) {}
void HardwareProtocol::GetCurrentValues(int*) {}
void HardwareProtocol::GetTempValues(float*) {}
void HardwareProtocol::GetReferenceStatus(bool*, int*) {}
void HardwareProtocol::ResetError() {}
void HardwareProtocol::AlignMotors() {}
void HardwareProtocol::ReferenceSingleJoint(int) {}
bool HardwareProtocol::EnableMotors(bool) { return false; }
bool HardwareProtocol::GetMotorEnabled() { return false; }
void HardwareProtocol::SendSync() {}
void HardwareProtocol::SetJoints(const DataTypes::RobotState&) {}
void HardwareProtocol::GetJoints(DataTypes::RobotState*) {}
void HardwareProtocol::SetJointMode(int, Hardware::JointMode) {}
void HardwareProtocol::SetToZeroPos(int) {}
void HardwareProtocol::SetPlatformJointsToZeroPos() {}
void HardwareProtocol::RestartMotorController(int) {}
void HardwareProtocol::RestartModules() {}
void HardwareProtocol::SetCalibrationFlag(int) {}
void HardwareProtocol::GetVelocity(float*) {}
float HardwareProtocol::GetSupplyVoltage() { return static_cast<float>(supplyVoltageMv.load()); }
float HardwareProtocol::GetFrequency() { return 0.0f; }
void HardwareProtocol::SetIO(int, int, bool) {}
void HardwareProtocol::SetRailIO(int, int, bool) {}
void HardwareProtocol::GetDigitalIO(int, int*) {}
void HardwareProtocol::GetDigitalIORail(bool*) {}
void HardwareProtocol::GetDIOModuleIDs(unsigned char&, unsigned char&, unsigned char&) {}
void HardwareProtocol::SetDIOModuleIDs(unsigned char, unsigned char, unsigned char) {}
int HardwareProtocol::GetZeroContact(int) { return 0; }
int HardwareProtocol::GetCalibFlag(int) { return 0; }

std::string HardwareProtocol::GetErrorShort()
{
    // The status text is thrown away; kept per thread, the control cycle's reuses its room.
    thread_local std::string status;
    // Stays empty when GetError is not overridden. A recent transmit loss replaces whatever code
    // the modules gave.
    std::string shortCode;
    GetError(status, shortCode);
    // Frames lost for a full bus queue are a bus fault for the cycle, whatever the modules say.
    if (can.TransmitLostRecently())
        return "CANTxOverflow";
    return shortCode;
}

bool HardwareProtocol::IsReferencing()
{
    // DIO modules come last in the module order, so the first n records are the joints: 8 modules
    // with 2 DIO modules leave records 0 to 5.
    const int n = nrOfModules.load() - nrOfDIOModules.load();
    if (n < 1)
        return false;
    const int last = std::min(n, maxModules);
    for (int i = 0; i < last; ++i) {
        if (joints[i].referencing.load())
            return true;
    }
    return false;
}

void HardwareProtocol::RawPositionRange(double* lo, double* hi) const
{
    *lo = -2147483648.0;
    *hi = 2147483647.0;
}

bool HardwareProtocol::SetPointRange(int joint, double* lo, double* hi) const
{
    int module = -1;
    // Joint numbers 0 to 5 are robot joints and 6 to 8 external ones, however many robot joints
    // exist. With 4 robot joints and no tool joints, joint 6 is record 4.
    if (joint >= 0 && joint < 6 && joint < nrOfRobotJoints.load()) {
        module = joint;
    } else if (joint >= 6 && joint < 9 && joint - 6 < nrOfExternalJoints.load()) {
        module = ExternalStart() + joint - 6;
    }
    if (module < 0 || module >= maxModules)
        return false;
    const double scale = joints[module].gearScale.load();
    const double zero = joints[module].gearZero.load();
    // The scale is a divisor below, so zero is refused, as are infinities and NaN, which would
    // give limits that cannot be compared.
    if (!std::isfinite(scale) || !std::isfinite(zero) || scale == 0.0)
        return false;
    double rawLo = 0.0;
    double rawHi = 0.0;
    // The limits are the raw range solved for the value: with zero 0 and scale 100, the 32-bit
    // range gives -21474836.48 to 21474836.47.
    RawPositionRange(&rawLo, &rawHi);
    *lo = (rawLo - zero) / scale;
    *hi = (rawHi - zero) / scale;
    // A negative scale turns the range around; swapping keeps lo the smaller one for the caller.
    if (*lo > *hi)
        std::swap(*lo, *hi);
    return true;
}

void HardwareProtocol::ReferenceReset()
{
    LogSingleton& log = LogSingleton::instance();
    const PLCInterfaceConfig plc = ControllerSettings::instance().get_plcInterface();
    for (int step = 0; step < 9; ++step) {
        // The table sets the order of referencing, and a negative entry is an empty step that is
        // skipped without ending the sequence.
        const int joint = plc.JointToRef[step];
        if (joint < 0)
            continue;
        log.addFormat("Resetting ref status of joint %d", joint);
        ReferenceSingleJoint(joint);
    }
    // There is one wait for the whole sequence, not one per joint, and the errors are reset only
    // after it.
    clock_.SleepFor(std::chrono::milliseconds(20));
    ResetError();
}
