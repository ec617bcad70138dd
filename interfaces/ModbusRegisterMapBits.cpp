// The register map's coils and discrete inputs, its converters, texts and module groups.
#include "interfaces/ModbusServer.h"

#include "core/MotionType.h"
#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/PowerOff.h"
#include "foundation/ProcessHealth.h"
#include "hardware/HardwareProtocol.h"
#include "interfaces/ModbusValues.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace Modbus {

using Values::Get32;

// ---------------------------------------------------------------- converters

uint16_t ModbusServer::FromMotionType(int type)
{
    // The type's number goes out unchanged when it lies between the two enum ends. Anything
    // outside gives 65535, a value ToMotionType does not take for a type.
    return type >= MotionTypeJoint && type <= MotionTypePlatform ? static_cast<uint16_t>(type) : 65535;
}

int ModbusServer::ToMotionType(uint16_t value)
{
    // An unlisted number is not refused: 0 or 7 written to holding register 188 selects joint
    // motion.
    return value >= 1 && value <= 3 ? static_cast<int>(value) : static_cast<int>(MotionTypeJoint);
}

uint16_t ModbusServer::FromRunState(int state)
{
    // The client's numbering is fixed here (0 stopped, 1 running, 2 paused) and does not depend on
    // the enum's own values. ToRunState is the inverse, so change the two together.
    switch (state) {
    case IPO::RunStatePaused: return 2;
    case IPO::RunStateStopped: return 0;
    case IPO::RunStateRunning: return 1;
    default: return 65535;
    }
}

int ModbusServer::ToRunState(uint16_t value)
{
    // Everything but 1 and 2 means stop. A client that writes back the 65535 it read for an
    // unknown state therefore stops the program.
    switch (value) {
    case 1: return IPO::RunStateRunning;
    case 2: return IPO::RunStatePaused;
    default: return IPO::RunStateStopped;
    }
}

uint16_t ModbusServer::FromReplayMode(int mode)
{
    // 0 is passed on when reading, while ToReplayMode takes 1 to 3 and turns 0 into ReplayOnce.
    return mode >= 0 && mode <= 3 ? static_cast<uint16_t>(mode) : 65535;
}

int ModbusServer::ToReplayMode(uint16_t value)
{
    return value >= 1 && value <= 3 ? static_cast<int>(value) : static_cast<int>(IPO::ReplayOnce);
}

uint16_t ModbusServer::FromKinematicState(int code)
{
    // The listed codes keep their number, and 99 is sent as 1. So 31 stays 31, 99 becomes 1 and 12
    // becomes 65535.
    if (code == 0 || code == 13 || code == 14 || code == 21 || code == 22 || code == 23 || code == 50 ||
        (code >= 30 && code <= 35)) {
        return static_cast<uint16_t>(code);
    }
    return code == 99 ? 1 : 65535;
}

uint16_t ModbusServer::FromIPOStopReason(int reason)
{
    // Reasons 0 to 5 keep their number; 6 to 9 move up by 94 to 100 to 103. Reasons outside 0 to 9
    // also give 100.
    if (reason >= 0 && reason <= 5) {
        return static_cast<uint16_t>(reason);
    }
    return reason >= 6 && reason <= 9 ? static_cast<uint16_t>(reason + 94) : 100;
}

uint16_t ModbusServer::FromOperationMode(int mode)
{
    return mode >= 0 && mode <= 2 ? static_cast<uint16_t>(mode) : 65535;
}

// ---------------------------------------------------------------- texts and groups

void ModbusServer::StringToRegisters(const std::string& text, uint16_t* registers, unsigned short count)
{
    // Two characters go into a register, the first in the low byte: "abc" becomes 0x6261, 0x0063.
    // Registers after the end of the text are zeroed, so a shorter name leaves no rest of a longer
    // one. Text beyond 2 * count characters is cut, and then no zero byte ends it.
    for (unsigned short k = 0; k < count; ++k) {
        const std::size_t low = 2u * k;
        // The cast to unsigned char keeps a byte above 127 from being sign-extended, which would
        // fill the high byte with ones.
        const unsigned lo = low < text.size() ? static_cast<unsigned char>(text[low]) : 0u;
        const unsigned hi = low + 1 < text.size() ? static_cast<unsigned char>(text[low + 1]) : 0u;
        registers[k] = static_cast<uint16_t>(lo | (hi << 8));
    }
}

std::string ModbusServer::StringFromRegisters(const uint16_t* registers, unsigned short count)
{
    std::string text;
    for (unsigned short k = 0; k < count; ++k) {
        const char lo = static_cast<char>(registers[k] & 0xFF);
        const char hi = static_cast<char>(registers[k] >> 8);
        // Both halves are tested, because a text of odd length ends in the high byte. Without a
        // zero byte the text ends after 2 * count characters.
        if (lo == '\0') {
            break;
        }
        text += lo;
        if (hi == '\0') {
            break;
        }
        text += hi;
    }
    return text;
}

ModuleGroups ModbusServer::Modules(HardwareProtocol* protocol)
{
    // The one module order every protocol shares, with the starts the protocol itself uses.
    return ModuleGroupsOf(protocol);
}

// ---------------------------------------------------------------- bits, read

void ModbusServer::OnReadCoils(unsigned short address, int count)
{
    // Coils and discrete inputs share one address map. ReadBits fills either table by the same
    // rules, so an address reports the same state in both, within the size of its table.
    ReadBits(mapping_->tab_bits, coilCount, address, count);
}

void ModbusServer::OnReadDiscreteInputs(unsigned short address, int count)
{
    ReadBits(mapping_->tab_input_bits, discreteInputCount, address, count);
}

void ModbusServer::ReadBits(uint8_t* table, int tableSize, unsigned short address, int count)
{
    // The pointer is loaded once and used for the whole request. While it is null the table keeps
    // what it held.
    RobotMaster* rm = rm_.load();
    if (rm == nullptr) {
        return;
    }
    try {
        // One snapshot serves the whole request, so the bits taken from it belong to the same
        // moment. Bit 132 is asked of the interpreter directly.
        const ControllerSnapshot snapshot = rm->Snapshot().Read();
        const DataTypes::RobotState& s = snapshot.robot;
        const ModuleGroups& g = snapshot.modules;
        // The joints' error codes are merged with OR. Bit 20 is set when the result is 0, and bits
        // 21 to 30 show its bits 0 to 9. Codes 1 and 4 merge to 5, which sets 21 and 23.
        int errors = 0;
        for (int code : s.errorCodes) {
            errors |= code;
        }
        // Sets bit a from module k of a group that begins at module start. If the group has no
        // such module, or the index falls outside the state array, the bit keeps its stored value.
        auto referenced = [&](int start, int groupCount, int k, int a) {
            if (k < groupCount && start + k >= 0 && start + k < DataTypes::RobotState::moduleCount) {
                table[a] = s.jointReferenced[start + k] ? 1 : 0;
            }
        };
        const int end = std::min(tableSize, static_cast<int>(address) + count);
        // The loop has no step of its own: a block moves a to its end, and a single bit adds 1.
        for (int a = address; a < end;) {
            // The block is filled whole even if the request touches one bit of it, so a read of 40
            // also refreshes 37 to 44. The table must reach the block's end, because end does not
            // limit these writes. The same holds for the three blocks below.
            if (a >= 37 && a <= 44) {
                const int codes[7] = {0, 13, 14, 21, 22, 23, 99};
                const int k = s.kinematicState;
                for (int i = 0; i < 7; ++i) {
                    // Index 6, the code 99, goes to bit 44 and leaves 43 free for the range 30 to
                    // 35. A code found in neither place clears all eight bits.
                    table[37 + (i < 6 ? i : 7)] = k == codes[i] ? 1 : 0;
                }
                table[43] = k >= 30 && k <= 35 ? 1 : 0;
                a = 45;
                continue;
            }
            if (a >= 200 && a <= 299) {
                for (int i = 0; i < 100; ++i) {
                    table[200 + i] = s.globalSignals[i] ? 1 : 0;
                }
                a = 300;
                continue;
            }
            if (a >= 300 && a <= 363) {
                for (int i = 0; i < 64; ++i) {
                    table[300 + i] = s.digitalOutputs[i] ? 1 : 0;
                }
                a = 364;
                continue;
            }
            if (a >= 364 && a <= 427) {
                for (int i = 0; i < 64; ++i) {
                    table[364 + i] = s.digitalInputs[i] ? 1 : 0;
                }
                a = 428;
                continue;
            }
            switch (a) {
            case 10: table[a] = g.arm > 0; break;
            case 11: table[a] = g.external > 0; break;
            case 12: table[a] = g.tool > 0; break;
            case 13: table[a] = g.platform > 0; break;
            case 14: table[a] = g.dio > 0; break;
            case 20: table[a] = errors == 0; break;
            case 50: table[a] = snapshot.busConnected; break;
            case 53: table[a] = snapshot.motorsEnabled; break;
            case 54: table[a] = snapshot.processMode == opModeNormal; break;
            case 60: table[a] = snapshot.allReferenced; break;
            case 110: table[a] = snapshot.zeroTorqueAllowed; break;
            case 111: table[a] = snapshot.zeroTorqueOn; break;
            case 112: table[a] = snapshot.moving; break;
            case 120: table[a] = snapshot.motion.loaded; break;
            case 121: table[a] = snapshot.logic.loaded; break;
            case 122: table[a] = snapshot.motion.runState == IPO::RunStateRunning; break;
            case 123: table[a] = snapshot.motion.runState == IPO::RunStatePaused; break;
            case 124: table[a] = snapshot.motion.runState == IPO::RunStateStopped; break;
            // The browser locks itself; it lists the programs folder, which no snapshot repeats.
            case 132: table[a] = rm->MotionInterpreter().IsSelectedEntryAFile(); break;
            default:
                if (a >= 21 && a <= 30) {
                    table[a] = (errors >> (a - 21)) & 1;
                } else if (a >= 61 && a <= 66) {
                    // The address gives the place in the group and the group's start gives the
                    // module: with an external start of 6, address 68 is k = 1 and reads module 7.
                    referenced(0, g.arm, a - 61, a);
                } else if (a >= 67 && a <= 69) {
                    referenced(g.ExternalStart(), g.external, a - 67, a);
                } else if (a >= 70 && a <= 72) {
                    referenced(g.ToolStart(), g.tool, a - 70, a);
                }
                break;
            }
            ++a;
        }
    } catch (const std::exception& e) {
        // Bits written before the exception stay, later ones keep their older values, and the
        // exception goes no further than this log line.
        LogSingleton::instance().addFormat("Exception in Modbus::OnReadBits (address %d, num %d): %s", address, count,
                                           e.what());
    }
}

// ---------------------------------------------------------------- coils, write

bool ModbusServer::WriteImage::CoilRisingEdge(int address) const
{
    if (address < 0 || address >= coilCount) {
        return false;
    }
    // A change to 0 or a repeated 1 is no edge. Both sides come from the captured image, so the
    // answer does not depend on when the job runs.
    return coils[address] != 0 && coils[address] != previousCoils[address];
}

std::shared_ptr<const ModbusServer::WriteImage> ModbusServer::CaptureWrite()
{
    // The job gets copies of the tables, so a later request that changes the mapping cannot alter
    // what this one does. The copy sizes come from the image's arrays, so the mapping's tables
    // must be at least that long.
    auto w = std::make_shared<WriteImage>();
    std::memcpy(w->coils, mapping_->tab_bits, sizeof w->coils);
    std::memcpy(w->previousCoils, previousCoils_, sizeof w->previousCoils);
    std::memcpy(w->holding, mapping_->tab_registers, sizeof w->holding);
    return w;
}

void ModbusServer::DirectMove(const WriteImage& w, int coil)
{
    // The pointer is used unchecked; ApplyCoils calls this after its own null test.
    RobotMaster* rm = rm_.load();
    const uint16_t* h = w.holding;
    // A parameter takes two registers and counts in hundredths: 12345 at 130 and 131 is 123.45.
    // The velocity in register 180 is a single register in tenths, so 255 is 25.5.
    auto at = [h](int a) { return static_cast<float>(Get32(h + a) * 0.01); };
    const float velocity = static_cast<float>(h[180] * 0.1);
    IPO& direct = rm->DirectInterpreter();
    if (coil <= 102) {
        const DataTypes::Vector3 position(at(130), at(132), at(134));
        const DataTypes::Vector3 orientation(at(136), at(138), at(140));
        const DataTypes::Vector3 external(at(154), at(156), at(158));
        if (coil == 100) {
            direct.MoveLinear(position, orientation, external, velocity);
        } else if (coil == 101) {
            direct.MoveRelativeBase(position, orientation, external, velocity);
        } else {
            direct.MoveRelativeTool(position, orientation, external, velocity);
        }
    } else {
        // Joints 0 to 8 lie at 142 to 159. The last three pairs, from 154 on, are the ones the
        // Cartesian moves above read as external axes.
        float joints[9];
        for (int j = 0; j < 9; ++j) {
            joints[j] = at(142 + 2 * j);
        }
        if (coil == 103) {
            direct.MoveJoint(joints, velocity);
        } else {
            direct.MoveRelativeJoint(joints, velocity);
        }
    }
    // The start comes after the move has been handed over and is common to the five kinds.
    direct.Start();
}

std::function<void()> ModbusServer::OnWriteCoils(unsigned short address, int count)
{
    // The image must be taken before previousCoils_ is updated below. In the other order both
    // copies would be equal for the written coils and no edge would be found.
    const std::shared_ptr<const WriteImage> w = CaptureWrite();
    const int end = std::min(coilCount, static_cast<int>(address) + count);
    for (int a = address; a < end; ++a) {
        previousCoils_[a] = mapping_->tab_bits[a];
    }
    // The work is returned, not done here. The job shares ownership of the image but holds a plain
    // this, so the server has to outlive it.
    return [this, w, address, count] { ApplyCoils(*w, address, count); };
}

void ModbusServer::ApplyCoils(const WriteImage& w, unsigned short address, int count)
{
    RobotMaster* rm = rm_.load();
    ProjectManager* pm = pm_.load();
    const uint8_t* coils = w.coils;
    const int end = std::min(coilCount, static_cast<int>(address) + count);
    try {
        if (rm != nullptr) {
            const ModuleGroups g = Modules(rm->Protocol());
            for (int a = address; a < end;) {
                const bool edge = w.CoilRisingEdge(a);
                const bool on = coils[a] != 0;
                if (a >= 100 && a <= 104) {
                    // One direct move a request: 100 to 102 skip to 103, 103 and 104 to 105.
                    if (edge) {
                        DirectMove(w, a);
                    }
                    // The jump is made with or without an edge, so of 100 to 102 just the first
                    // coil the request covers is looked at, and likewise of 103 and 104.
                    a = a <= 102 ? 103 : 105;
                    continue;
                }
                // Signals, outputs and zero-torque mode follow the written level, off included, at
                // each write. The other coils act on a rising edge, so a client must write 0
                // before a second 1 takes effect.
                if (a >= 200 && a <= 299) {
                    rm->Operations().SetGlobalSignal(a - 200, on);
                } else if (a >= 300 && a <= 363) {
                    rm->SetManualDOut(a - 300, on);
                } else if (a == 111) {
                    rm->Operations().SetZeroTorqueMode(on);
                } else if (edge) {
                    switch (a) {
                    case 51: PowerOff::ShutdownSystem(true); break;
                    case 52: rm->Operations().Reset(); break;
                    case 53:
                        // This coil toggles: a rising edge disables motors that are enabled, and
                        // otherwise resets before enabling. Writing 0 does nothing.
                        if (rm->Protocol() && rm->Protocol()->GetMotorEnabled()) {
                            rm->Operations().EnableMotors(false);
                        } else {
                            rm->Operations().Reset();
                            rm->Operations().EnableMotors(true);
                        }
                        break;
                    case 60: rm->Operations().ReferenceAllJoints(); break;
                    case 73: rm->Operations().ResetAllJointsToZero(); break;
                    case 122: rm->StartProgram(); break;
                    case 123: rm->Operations().PauseProgram(IPO::StopUser); break;
                    case 124: rm->Operations().StopProgram(IPO::StopUser); break;
                    case 130: rm->MotionInterpreter().ProgShowCntIncrease(); break;
                    case 131: rm->MotionInterpreter().ProgShowCntDecrease(); break;
                    case 133: rm->MotionInterpreter().LoadCurrentDirectoryOrProgram(); break;
                    case 134: rm->MotionInterpreter().GotoBasedir(); break;
                    // 135 clears the motion program and 136 the logic program. The project file
                    // update is queued after the deletion, if there is a project manager.
                    case 135:
                    case 136:
                        (a == 135 ? rm->MotionInterpreter() : rm->LogicInterpreter()).DeleteAll();
                        if (pm != nullptr) {
                            pm->QueueUpdateProjectFile();
                        }
                        break;
                    default:
                        // Single joints are referenced by module number, which here comes from the
                        // protocol's current groups and not from a snapshot. With a tool start of
                        // 9, coil 71 references module 10.
                        if (a >= 61 && a <= 66) {
                            rm->Operations().ReferenceJoints(a - 61);
                        } else if (a >= 67 && a <= 69) {
                            rm->Operations().ReferenceJoints(g.ExternalStart() + a - 67);
                        } else if (a >= 70 && a <= 72) {
                            rm->Operations().ReferenceJoints(g.ToolStart() + a - 70);
                        }
                        break;
                    }
                }
                ++a;
            }
        }
    } catch (const std::exception& e) {
        // An exception also ends the rest of the request: coils after the failing one are not
        // applied, though previousCoils_ already holds their new values.
        LogSingleton::instance().addFormat("Exception in Modbus::OnWriteCoils (address %d, num %d): %s", address, count,
                                           e.what());
    }
}

} // namespace Modbus
