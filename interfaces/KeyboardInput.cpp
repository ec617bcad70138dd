#include "interfaces/KeyboardInput.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

void KeyboardInput::StartThread(std::istream& in)
{
    std::thread([this, &in] {
        std::string line;
        for (;;) {
            if (!std::getline(in, line)) {
                line.clear();  // end of input: an empty line now and then, for ever
                in.clear();
            }
            HandleLine(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }).detach();
}

void KeyboardInput::HandleLine(const std::string& line)
{
    if (line.empty()) {
        return;
    }
    std::cout << "You entered: \"" << line << "\"" << std::endl;
    auto command = [this](int code) { pending.Set(OperatorCommand{code, 0, 0.0f}); };
    auto jog = [this](int axis, int step) {
        if (step == 0) {
            jogValues[axis].store(0.0f);
        } else {
            jogValues[axis].store(jogValues[axis].load() + static_cast<float>(step));
        }
    };
    static const char* const jogKeys[7] = {"qay", "wsx", "edc", "rfv", "tgb", "zhn", "ujm"};
    if (line == "1") command(OperatorCommand::Reset);
    else if (line == "2") command(OperatorCommand::ResetAndEnable);
    else if (line == "5") command(OperatorCommand::StartProgram);
    else if (line == "6") command(OperatorCommand::PauseProgram);
    else if (line == "7") command(OperatorCommand::StopProgram);
    else if (line == "8") command(OperatorCommand::ToggleMotionMode);
    else if (line == "9") command(OperatorCommand::FunctionButton);
    else if (line == "0") command(OperatorCommand::ZeroJointsAndReset);
    else if (line == "o" || line == "l") {
        override = line == "o" ? std::min(100, override + 10) : std::max(10, override - 10);
        pending.Set(OperatorCommand{OperatorCommand::SetOverride, 0, static_cast<float>(override)});
    } else if (line.size() == 1) {
        for (int axis = 0; axis < 7; ++axis) {
            const std::string keys = jogKeys[axis];
            const std::size_t at = keys.find(line[0]);
            if (at != std::string::npos) {
                jog(axis, at == 0 ? 10 : at == 1 ? 0 : -10);
                if (line == "h") {
                    printHelp();
                }
                break;
            }
        }
    }
}

void KeyboardInput::GetJogValues(float* nine)
{
    for (int i = 0; i < 9; ++i) {
        nine[i] = jogValues[i].load();
    }
}

void KeyboardInput::ResetJogValues()
{
    for (auto& v : jogValues) {
        v.store(0.0f);
    }
}

void KeyboardInput::printHelp()
{
    std::cout << "\n\nKeyboard Commands: \n " << "1: Load Joint Values and Reset \n " << "2: Enable Motors \n "
              << "567: Start/Pause/Stop\n " << "8: Change motion mode Joint/Cart \n " << "9: Reference All \n "
              << "0: Set Joints to Zero \n " << "qay: Joint 0 \n " << "wsx: Joint 1 \n " << "edc: Joint 2 \n "
              << "rfv: Joint 3 \n " << "tgb: Joint 4 \n " << "zhn: Joint 5 \n " << "ujm: Ext 1 \n "
              << "ol:  Override +/- \n " << "sdo <device id> <address> <subaddress> <value>: Send CANopen SDO\n "
              << "\n" << std::flush;
}
