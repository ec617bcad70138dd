// The register map's holding and input registers: direct-move parameters, velocities, programs, the browser, variables and position blocks.
#include "interfaces/ModbusServer.h"

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "foundation/SystemCounters.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ModbusValues.h"
#include "programs/MemoryPosition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace Modbus {

using Values::Get32;
using Values::PackBits;
using Values::Put32;
using Values::Rounded;
using Values::Signed16;
using Values::Unsigned16;

namespace {

// Room for a name or message: 32 registers hold 64 characters.
constexpr int textRegisters = 32;
// The 16 blocks of 16 registers cover 456 to 711, in the holding table and in the input table
// alike.
constexpr int blockFirst = 456;
constexpr int blockSize = 16;
constexpr int blockCount = 16;

std::string Numbered(const char* prefix, int n)
{
    // Names count from 1, so callers pass the zero-based index plus one: "mb_pos_w" and 1 give
    // "mb_pos_w1". The buffer takes the eight-character prefixes used here with room to spare.
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", prefix, n);
    return name;
}

} // namespace

// ---------------------------------------------------------------- position blocks

void ModbusServer::ReadPositionBlock(int block, const char* prefix)
{
    RobotMaster* rm = rm_.load();
    // The eighth character of the prefix selects the table: "mb_pos_w" fills holding registers,
    // "mb_pos_r" input registers. A prefix must therefore have at least eight characters.
    uint16_t* b = (prefix[7] == 'w' ? mapping_->tab_registers : mapping_->tab_input_registers) + blockFirst +
                  blockSize * block;
    const Programs::MemoryPosition v = rm->ProgramVariables().GetVariable(Numbered(prefix, block + 1));
    // Layout of a block: 0 to 8 joints, 9 to 11 position, 12 to 14 angles, in tenths.
    // WritePositionBlock must match it. Register 15 is not touched, so in the holding table the
    // client's choice of storing survives a read.
    for (int j = 0; j < 9; ++j) {
        b[j] = Signed16(v.state.jointSetpoints[j], 10.0);
    }
    const DataTypes::Vector3 t = v.state.pose.GetTranslation();
    b[9] = Signed16(t.x, 10.0);
    b[10] = Signed16(t.y, 10.0);
    b[11] = Signed16(t.z, 10.0);
    b[12] = Signed16(v.state.angleA, 10.0);
    b[13] = Signed16(v.state.angleB, 10.0);
    b[14] = Signed16(v.state.angleC, 10.0);
}

void ModbusServer::WritePositionBlock(const WriteImage& w, int block)
{
    RobotMaster* rm = rm_.load();
    const uint16_t* b = w.holding + blockFirst + blockSize * block;
    Programs::StoreContentType content;
    // Register 15 chooses how the variable is stored. It is checked before anything is fetched or
    // changed.
    switch (b[15]) {
    case 0: content = Programs::StoreContentType::Unchanged; break;
    case 1: content = Programs::StoreContentType::JointsGiven; break;
    case 2: content = Programs::StoreContentType::CartesianGiven; break;
    default: return;  // any other way of storing stores nothing
    }
    // The cast to int16_t restores the sign before scaling: 65535 is -1 and gives -0.1, not
    // 6553.5.
    auto value = [b](int k) { return static_cast<int16_t>(b[k]) * 0.1f; };
    // The stored variable is the starting point, so whatever a block does not carry keeps its
    // value.
    Programs::MemoryPosition v = rm->ProgramVariables().GetVariable(Numbered("mb_pos_w", block + 1));
    for (int j = 0; j < 9; ++j) {
        v.state.jointSetpoints[j] = value(j);
    }
    v.state.angleA = value(12);
    v.state.angleB = value(13);
    v.state.angleC = value(14);
    // The angles must be in place before this call, and the translation is set after it, so the
    // written position is the last change to the pose.
    v.state.UpdateMatrixFromABC();
    v.state.pose.SetTranslation(value(9), value(10), value(11));
    rm->ProgramVariables().SetVariable(v, content);
}

// ---------------------------------------------------------------- holding registers

void ModbusServer::OnReadHoldingRegisters(unsigned short address, int count)
{
    // Without a robot the registers keep their stored values, and the client reads those.
    RobotMaster* rm = rm_.load();
    if (rm == nullptr) {
        return;
    }
    uint16_t* h = mapping_->tab_registers;
    const int end = std::min(holdingRegisterCount, static_cast<int>(address) + count);
    try {
        const ControllerSnapshot snapshot = rm->Snapshot().Read();
        const DataTypes::RobotState& s = snapshot.robot;
        for (int a = address; a < end;) {
            // A block is refreshed whole from whichever of its registers comes first, then a jumps
            // past it. This keeps the two words of a 32-bit value, or a text, from being a mix of
            // old and new.
            if (a >= 181 && a <= 186) {
                // The external axes' velocities as the cycle commands them.
                for (int k = 0; k < 3; ++k) {
                    // Elements 6 to 8 of the joint array are the external axes. They go out in
                    // tenths, two registers each.
                    Put32(h + 181 + 2 * k, s.jointVelocities[6 + k], 10.0);
                }
                a = 187;
            } else if (a >= 200 && a <= 206) {
                PackBits(h + 200, s.globalSignals, DataTypes::RobotState::maxSignals);
                a = 207;
            } else if (a >= 207 && a <= 210) {
                PackBits(h + 207, s.digitalOutputs, DataTypes::RobotState::maxIOs);
                a = 211;
            } else if (a >= 267 && a <= 298) {
                StringToRegisters(snapshot.motion.loadedName, h + 267, textRegisters);
                a = 299;
            } else if (a >= 299 && a <= 330) {
                StringToRegisters(snapshot.logic.loadedName, h + 299, textRegisters);
                a = 331;
            } else if (a >= 440 && a <= 455) {
                // Registers 440 to 455 are the variables mb_num_w1 to mb_num_w16. Each is fetched
                // by itself, so a request pays just for those it covers.
                h[a] = Unsigned16(Rounded(rm->ProgramVariables().GetVariable(Numbered("mb_num_w", a - 439)).value));
                ++a;
            } else if (a >= blockFirst && a < blockFirst + blockSize * blockCount) {
                // Register 475 gives (475 - 456) / 16 = 1, so the block at 472 to 487 is filled
                // and the loop goes on at 488.
                const int block = (a - blockFirst) / blockSize;
                ReadPositionBlock(block, "mb_pos_w");
                a = blockFirst + blockSize * (block + 1);
            } else {
                switch (a) {
                // The override is sent in hundredths of a percent: 75.5 reads 7550.
                case 187: h[a] = Unsigned16(snapshot.overridePercent, 100.0); break;
                case 188: h[a] = FromMotionType(snapshot.motionType); break;
                case 260: h[a] = FromRunState(snapshot.motion.runState); break;
                case 261: h[a] = FromReplayMode(snapshot.motion.replayMode); break;
                case 332: {
                    // The browser locks itself; it lists the programs folder, which no snapshot repeats.
                    std::lock_guard<std::recursive_mutex> lock(rm->MotionInterpreter().browserMutex);
                    h[a] = Unsigned16(rm->MotionInterpreter().progShowCnt);
                    break;
                }
                default: break;  // plain storage, the direct-move parameters among it
                }
                ++a;
            }
        }
    } catch (const std::exception& e) {
        LogSingleton::instance().addFormat("Exception in Modbus::OnReadHoldingRegisters (address %d, num %d): %s",
                                           address, count, e.what());
    }
}

void ModbusServer::WriteVelocityRegisters(const WriteImage& w, unsigned short address, int count)
{
    RobotMaster* rm = rm_.load();
    const uint16_t* h = w.holding;
    float velocity[3];
    for (int k = 0; k < 3; ++k) {
        // A word the request did not write is the register as the controller holds it now (cleared
        // by a stop, say); the written words are the client's.
        uint16_t pair[2];
        // The pair begins as the controller's present value, and the words inside the request then
        // replace it. A write to 182 alone thus combines the client's second word with the present
        // first one.
        Put32(pair, rm->Operations().GetExternalJointVelocity(k), 10.0);
        for (int w = 0; w < 2; ++w) {
            const int a = 181 + 2 * k + w;
            if (a >= address && a < address + count) {
                pair[w] = h[a];
            }
        }
        // The cycle drives the axis with this value: no further than the axis may go.
        const float limit = static_cast<float>(std::fabs(rm->Jog().JointVelocityLimit(6 + k)));
        // The limit works in both directions: with a limit of 20, a request of 250, which is 25.0,
        // becomes 20.0. The absolute value keeps the bounds in order if the limit comes back
        // negative.
        velocity[k] = std::max(-limit, std::min(limit, static_cast<float>(Get32(pair) * 0.1)));
        // The unlimited value is computed again by the same expression, so the two differ exactly
        // when the limit took effect, and just then is a line logged.
        if (velocity[k] != static_cast<float>(Get32(pair) * 0.1)) {
            LogSingleton::instance().addFormat("Modbus: external axis %d velocity limited to %.1f", k + 1,
                                               static_cast<double>(velocity[k]));
        }
    }
    // All three velocities are worked out before the first is stored, since the loop above still
    // reads the controller's present values.
    for (int k = 0; k < 3; ++k) {
        rm->Operations().SetExternalJointVelocityRegister(k, velocity[k]);
    }
    rm->Operations().SetVelocities(velocity[0], velocity[1], velocity[2]);
}

void ModbusServer::LoadProgramFromRegisters(const WriteImage& w, bool logic)
{
    RobotMaster* rm = rm_.load();
    ProjectManager* pm = pm_.load();
    // The full name area of the image is read, even if the request wrote part of it. A client that
    // sends a name in several requests starts a load attempt with each.
    const std::string name = StringFromRegisters(w.holding + (logic ? 299 : 267), textRegisters);
    // The check stands before LoadProgram, so a refused name leaves the loaded program and the
    // project file as they were.
    if (!IPO::IsProgramName(name)) {
        // The name is not logged: it may hold anything.
        LogSingleton::instance().addFormat("Modbus: program name of holding registers %d to %d refused",
                                           logic ? 299 : 267, logic ? 330 : 298);
        return;
    }
    (logic ? rm->LogicInterpreter() : rm->MotionInterpreter()).LoadProgram(name, false);
    if (pm != nullptr) {
        pm->QueueUpdateProjectFile();
    }
}

std::function<void()> ModbusServer::OnWriteHoldingRegisters(unsigned short address, int count)
{
    const std::shared_ptr<const WriteImage> w = CaptureWrite();
    // Only the image is taken here. These registers need no edge, so writing the same value again
    // applies it again.
    return [this, w, address, count] { ApplyHoldingRegisters(*w, address, count); };
}

void ModbusServer::ApplyHoldingRegisters(const WriteImage& w, unsigned short address, int count)
{
    RobotMaster* rm = rm_.load();
    ProjectManager* pm = pm_.load();
    if (rm == nullptr) {
        return;
    }
    const uint16_t* h = w.holding;
    const int end = std::min(holdingRegisterCount, static_cast<int>(address) + count);
    try {
        for (int a = address; a < end;) {
            if (a >= 181 && a <= 186) {
                // This gets the request's address and count, not a, because it must know which
                // words the client wrote. One call deals with the three axes, hence the jump to
                // 187.
                WriteVelocityRegisters(w, address, count);
                a = 187;
            } else if (a >= 267 && a <= 298) {
                LoadProgramFromRegisters(w, false);
                a = 299;
            } else if (a >= 299 && a <= 330) {
                LoadProgramFromRegisters(w, true);
                a = 331;
            } else if (a >= blockFirst && a < blockFirst + blockSize * blockCount) {
                const int block = (a - blockFirst) / blockSize;
                // One written register stores the whole block, the other fields coming from the
                // image. Unless a client writes all 16, the rest is what the mapping held at that
                // moment.
                WritePositionBlock(w, block);
                a = blockFirst + blockSize * (block + 1);
            } else {
                if (a >= 200 && a <= 206) {
                    // The lowest bit is the first signal: bit 1 of register 201 is signal index
                    // 17. The second loop condition stops where the signals end, should that be
                    // inside the last register.
                    const int first = 16 * (a - 200);
                    for (int j = 0; j < 16 && first + j < DataTypes::RobotState::maxSignals; ++j) {
                        rm->Operations().SetGlobalSignal(first + j, ((h[a] >> j) & 1) != 0);
                    }
                } else if (a >= 207 && a <= 210) {
                    for (int j = 0; j < 16; ++j) {
                        // The four registers carry 64 outputs, and writing one register sets its
                        // 16 outputs, those with a 0 bit included.
                        rm->SetManualDOut(16 * (a - 207) + j, ((h[a] >> j) & 1) != 0);
                    }
                } else if (a >= 440 && a <= 455) {
                    // The register is read as signed, so 65535 stores -1.
                    rm->ProgramVariables().SetVariableSingle(Numbered("mb_num_w", a - 439), static_cast<int16_t>(h[a]),
                                                             true);
                } else {
                    switch (a) {
                    case 187: {
                        // Hundredths of a percent, held between 0 and 100: 7550 gives 75.5 and
                        // 20000 gives 100.
                        const float wanted = std::max(0.0f, std::min(100.0f, static_cast<float>(h[a] * 0.01)));
                        // A difference up to 0.1 counts as no change. A PLC that keeps writing the
                        // same override then does not queue a project file update each time.
                        if (std::fabs(wanted - rm->GetOverride()) > 0.1f) {
                            rm->SetOverride(wanted);
                            if (pm != nullptr) {
                                pm->QueueUpdateProjectFile();
                            }
                        }
                        break;
                    }
                    case 188: rm->StoreMotionType(ToMotionType(h[a])); break;
                    case 260:
                        // The conversion turns unknown numbers into stopped, so the default branch
                        // also handles those.
                        switch (ToRunState(h[a])) {
                        case IPO::RunStateRunning: rm->StartProgram(); break;
                        case IPO::RunStatePaused: rm->Operations().PauseProgram(IPO::StopUser); break;
                        default: rm->Operations().StopProgram(IPO::StopUser); break;
                        }
                        break;
                    case 261: {
                        const auto mode = static_cast<IPO::ReplayMode>(ToReplayMode(h[a]));
                        // exchange sets the mode and returns the former one in a single atomic
                        // step, so the project update is queued just when this write changed it.
                        if (rm->MotionInterpreter().replayMode.exchange(mode) != mode && pm != nullptr) {
                            pm->QueueUpdateProjectFile();
                        }
                        break;
                    }
                    case 332: {
                        // Kept also past the listing: the PLC finds the end by the name "n/a" and
                        // the cleared file coil, and the listing is only read through bounds.
                        std::lock_guard<std::recursive_mutex> lock(rm->MotionInterpreter().browserMutex);
                        rm->MotionInterpreter().progShowCnt = h[a];
                        break;
                    }
                    default: break;  // stored only
                    }
                }
                ++a;
            }
        }
    } catch (const std::exception& e) {
        // Registers handled before the exception stay applied; those after it are skipped.
        LogSingleton::instance().addFormat("Exception in Modbus::OnWriteHoldingRegisters (address %d, num %d): %s",
                                           address, count, e.what());
    }
}

// ---------------------------------------------------------------- input registers

void ModbusServer::ReadModuleBlocks(uint16_t* in, int first, const ControllerSnapshot& snapshot)
{
    // first: 44 temperatures, 60 the second per-module values, 76 currents.
    const DataTypes::RobotState& s = snapshot.robot;
    const ModuleGroups& g = snapshot.modules;
    const int starts[4] = {0, g.ExternalStart(), g.ToolStart(), g.PlatformStart()};
    // Groups are cut to the room they have in the block, so a fifth external module, say, cannot
    // spill into the tool registers.
    const int counts[4] = {std::min(g.arm, 6), std::min(g.external, 3), std::min(g.tool, 3), std::min(g.platform, 4)};
    const int offsets[4] = {0, 6, 9, 12};
    for (int group = 0; group < 4; ++group) {
        for (int k = 0; k < counts[group]; ++k) {
            const int module = starts[group] + k;
            // A start outside the state array skips the module and leaves its register as it was.
            if (module < 0 || module >= DataTypes::RobotState::moduleCount) {
                continue;
            }
            // The second external module (k = 1) has its temperature at 44 + 6 + 1 = 51, its
            // second value at 67 and its current at 83.
            uint16_t& r = in[first + offsets[group] + k];
            if (first == 44) {
                r = Signed16(s.boardTemperatures[module], 10.0);
            } else if (first == 60) {
                r = Signed16(s.motorTemperatures[module], 10.0);
            } else {
                r = Signed16(s.jointCurrents[module]);
            }
        }
    }
}

namespace {

// 25 to 43: the modules' error codes, by group.
void ReadModuleErrorCodes(uint16_t* in, const ControllerSnapshot& snapshot)
{
    const ModuleGroups& g = snapshot.modules;
    const int* codes = snapshot.moduleErrorHexCodes.data();
    const int starts[5] = {0, g.ExternalStart(), g.ToolStart(), g.PlatformStart(), g.DioStart()};
    // The limits fit the offsets below: 25 + 6 = 31, then 34, 37 and 41, and the three dio modules
    // end at 43. Changing one group's room moves the offsets after it.
    const int counts[5] = {std::min(g.arm, 6), std::min(g.external, 3), std::min(g.tool, 3), std::min(g.platform, 4),
                           std::min(g.dio, 3)};
    const int offsets[5] = {25, 31, 34, 37, 41};
    for (int group = 0; group < 5; ++group) {
        for (int k = 0; k < counts[group]; ++k) {
            const int module = starts[group] + k;
            if (module >= 0 && module < HardwareProtocol::maxModules) {
                in[offsets[group] + k] = Signed16(codes[module]);
            }
        }
    }
}

// 130 to 165: pose, joint and gripper set-points.
void ReadSetpoints(uint16_t* in, const DataTypes::RobotState& s)
{
    const DataTypes::Vector3 t = s.pose.GetTranslation();
    // Values are in hundredths, two registers each: the pose fills 130 to 141, the joints 142 to
    // 159 and the gripper 160 to 165.
    const float pose[6] = {t.x, t.y, t.z, s.angleA, s.angleB, s.angleC};
    for (int k = 0; k < 6; ++k) {
        Put32(in + 130 + 2 * k, pose[k], 100.0);
    }
    for (int j = 0; j < 9; ++j) {
        Put32(in + 142 + 2 * j, s.jointSetpoints[j], 100.0);
    }
    for (int k = 0; k < 3; ++k) {
        Put32(in + 160 + 2 * k, s.gripperSetpoints[k], 100.0);
    }
}

// 331 to 396: the program browser. It locks itself; it lists the programs folder, which no
// snapshot repeats.
void ReadProgramBrowser(uint16_t* in, IPO& ipo)
{
    // Held to the end of the function, so that the count, the position and the name belong
    // together. The mutex is recursive, so the same thread may lock it again.
    std::lock_guard<std::recursive_mutex> lock(ipo.browserMutex);
    const int entries = ipo.GetFilename(0, nullptr);
    in[331] = Unsigned16(entries);
    in[332] = Unsigned16(ipo.progShowCnt);
    std::string name = ipo.GetCurrentProgShowName();
    // Past the listing the name is the marker "n/a", shown whole: a PLC that steps
    // through finds the end by it.
    const bool pastEnd = ipo.progShowCnt < 0 || ipo.progShowCnt >= entries;
    // The search for a slash begins before the last character, so a folder's closing slash is not
    // taken as the separator: "a/b/c/" is shortened to "c/". The marker "n/a" would come out as
    // "a", hence the pastEnd test.
    if (!pastEnd && name.size() > 2) {
        const std::size_t slash = name.rfind('/', name.size() - 2);
        if (slash != std::string::npos) {
            name = name.substr(slash + 1);
        }
    }
    // The name fills 333 to 364 and the path begins right after it, at 365.
    ModbusServer::StringToRegisters(name, in + 333, textRegisters);
    ModbusServer::StringToRegisters(ipo.progPath, in + 365, textRegisters);
}

} // namespace

void ModbusServer::OnReadInputRegisters(unsigned short address, int count)
{
    RobotMaster* rm = rm_.load();
    if (rm == nullptr) {
        return;
    }
    const int end = std::min(inputRegisterCount, static_cast<int>(address) + count);
    try {
        const ControllerSnapshot snapshot = rm->Snapshot().Read();
        for (int a = address; a < end;) {
            // A result above a means a block was filled and tells where to go on. The same address
            // back means no block covers it, and ReadInputRegister handles it alone.
            const int next = ReadInputBlock(*rm, a, snapshot);
            if (next > a) {
                a = next;
                continue;
            }
            ReadInputRegister(a, snapshot);
            ++a;
        }
    } catch (const std::exception& e) {
        LogSingleton::instance().addFormat("Exception in Modbus::OnReadInputRegisters (address %d, num %d): %s",
                                           address, count, e.what());
    }
}

int ModbusServer::ReadInputBlock(RobotMaster& rm, int a, const ControllerSnapshot& snapshot)
{
    // Whichever register of a range comes first, the range is filled in full and the address after
    // it returned. A returned address must lie above a, or the caller treats the register as a
    // single one.
    uint16_t* in = mapping_->tab_input_registers;
    if (a >= 25 && a <= 43) {
        ReadModuleErrorCodes(in, snapshot);
        return 44;
    }
    if (a >= 44 && a <= 58) {
        ReadModuleBlocks(in, 44, snapshot);
        return 59;
    }
    if (a >= 60 && a <= 74) {
        ReadModuleBlocks(in, 60, snapshot);
        return 75;
    }
    if (a >= 76 && a <= 90) {
        ReadModuleBlocks(in, 76, snapshot);
        return 91;
    }
    if (a >= 130 && a <= 165) {
        ReadSetpoints(in, snapshot.robot);
        return 166;
    }
    if (a >= 207 && a <= 210) {
        PackBits(in + 207, snapshot.robot.digitalInputs, DataTypes::RobotState::maxIOs);
        return 211;
    }
    if (a >= 262 && a <= 265) {
        const ProgramSnapshot& p = snapshot.motion;
        in[262] = Unsigned16(p.programCount);
        in[263] = Signed16(p.activeProgram);
        in[264] = Unsigned16(p.activeCommands);
        in[265] = Signed16(p.currentCommand);
        return 266;
    }
    if (a >= 331 && a <= 396) {
        ReadProgramBrowser(in, rm.MotionInterpreter());
        return 397;
    }
    if (a >= 400 && a <= 431) {
        std::string message;
        // With no message to show, the text is emptied and the 32 registers become zero, so an old
        // message does not stay behind.
        if (!DisplayMessages::instance().DisplayGetMessage(&message)) {
            message.clear();
        }
        StringToRegisters(message, in + 400, textRegisters);
        return 432;
    }
    if (a >= 440 && a <= 455) {
        in[a] = Unsigned16(Rounded(rm.ProgramVariables().GetVariable(Numbered("mb_num_r", a - 439)).value));
        return a + 1;
    }
    if (a >= blockFirst && a < blockFirst + blockSize * blockCount) {
        const int block = (a - blockFirst) / blockSize;
        // The "r" at the end of the prefix sends the values to the input table, which is the one
        // this request reads.
        ReadPositionBlock(block, "mb_pos_r");
        return blockFirst + blockSize * (block + 1);
    }
    return a;
}

void ModbusServer::ReadInputRegister(int a, const ControllerSnapshot& snapshot)
{
    uint16_t* in = mapping_->tab_input_registers;
    const DataTypes::RobotState& s = snapshot.robot;
    const ModuleGroups& g = snapshot.modules;
    switch (a) {
    case 0:
    case 1:
    // The address itself is the index, so registers 0 to 2 are the three elements of software_.
    case 2: in[a] = Unsigned16(software_[a].load()); break;
    case 3: in[a] = mappingVersion; break;
    case 4: in[a] = Unsigned16(SystemCounters::instance().GetSystemVar(SysVarUpTimeComplete)); break;
    case 6: in[a] = Unsigned16(SystemCounters::instance().GetSystemVar(SysVarUpTimeLast)); break;
    case 8: in[a] = Unsigned16(SystemCounters::instance().GetSystemVar(SysVarUpTimeEnabled)); break;
    case 10: in[a] = Unsigned16(SystemCounters::instance().GetSystemVar(SysVarUpTimeMotion)); break;
    case 12: in[a] = Unsigned16(SystemCounters::instance().GetSystemVar(SysVarProgramStarts)); break;
    case 13: in[a] = Unsigned16(snapshot.cycleTimeMs, 10.0); break;
    // The factor differs from the line above because the source is in microseconds. Both registers
    // end up in tenths of a millisecond: 1.2 ms and 1200 us both read 12.
    case 14: in[a] = Unsigned16(snapshot.maxCycleTimeUs, 0.01); break;
    case 15: in[a] = Unsigned16(snapshot.frequency, 100.0); break;
    case 16: in[a] = Unsigned16(snapshot.workload, 100.0); break;
    case 20: in[a] = Unsigned16(g.arm); break;
    case 21: in[a] = Unsigned16(g.external); break;
    case 22: in[a] = Unsigned16(g.tool); break;
    case 23: in[a] = Unsigned16(g.platform); break;
    case 24: in[a] = Unsigned16(g.dio); break;
    case 92: in[a] = Unsigned16(snapshot.supplyVoltage, 0.1); break;
    case 93: in[a] = Signed16(s.currentAll); break;
    case 95: in[a] = FromKinematicState(s.kinematicState); break;
    case 96: in[a] = FromOperationMode(snapshot.processMode); break;
    case 266: in[a] = FromIPOStopReason(snapshot.motion.lastStopReason); break;
    default: break;  // never filled: reads 0
    }
}

} // namespace Modbus
