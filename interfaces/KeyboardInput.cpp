/*
 * Turns typed lines into queued requests, jog values and a single pending SDO request. A detached
 * thread loops over ReadLine and HandleLine, which sends "sdo" lines to handleSdo and matches the
 * others against the operator keys. Other threads collect the results: jog values through atomics,
 * and the SDO numbers through atomics guarded by sdoRequest_, which is raised only after the
 * numbers are stored and lowered once they are taken.
 */
#include "interfaces/KeyboardInput.h"

#include "foundation/LogSingleton.h"
#include "foundation/ThreadSetup.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

// Reading stops at the first character that is no digit, and that still counts as success: "12abc"
// gives 12 and "abc" gives 0. A bare "0x" is too short for hexadecimal and gives 0 as a decimal.
bool ToNumber(const std::string& text, int& value)
{
    if (text.empty()) {
        return false;
    }
    const bool hex = text.size() > 2 && text.compare(0, 2, "0x") == 0;
    std::size_t at = hex ? 2 : 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const long long base = hex ? 16 : 10;
    // The negative limit is 2147483648, one more than int can hold, hence the wider type before
    // the sign is changed.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : static_cast<long long>(std::numeric_limits<int>::max());
    long long magnitude = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        // Limiting after each digit keeps the product far inside long long however long the text
        // is. "0xFFFFFFFF" ends at 2147483647 and does not become -1.
        magnitude = std::min(limit, magnitude * base + digit);
    }
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

KeyboardInput::KeyboardInput(Clock& clock) : clock_(clock) {}

void KeyboardInput::StartThread(std::istream& in)
{
    std::thread([this, &in] { threadKeyboardLoop(in); }).detach();
}

KeyboardInput::ReadResult KeyboardInput::ReadLine(std::istream& in, std::string& line)
{
    char buffer[maxLineLength + 1];
    in.getline(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (in.bad()) {
        return ReadResult::End;
    }
    // getline fails without reaching the end only when the buffer is too small. A line of exactly
    // 1024 characters still passes; 1025 do not.
    if (in.fail() && !in.eof()) {
        // The buffer filled before the line end: skip the rest without keeping it.
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return ReadResult::TooLong;
    }
    // A last line without a line end has got above 0 and is still delivered; the call after it
    // reports End.
    if (in.eof() && got == 0) {
        return ReadResult::End;
    }
    // The count includes the line end when one was read.
    line.assign(buffer, static_cast<std::size_t>(in.eof() ? got : got - 1));
    return ReadResult::Line;
}

// Never returns. The handlers sit inside the loop, so an exception raised by one line is logged
// and reading goes on with the next.
void KeyboardInput::threadKeyboardLoop(std::istream& in)
{
    ThreadSetup::Begin("keyboard");
    LogSingleton& log = LogSingleton::instance();
    std::string line;
    for (;;) {
        try {
            switch (ReadLine(in, line)) {
            case ReadResult::End:
                // End of input: an empty line now and then, for ever.
                in.clear();
                clock_.SleepFor(std::chrono::milliseconds(pauseMs));
                break;
            case ReadResult::TooLong:
                log.addFormat("Keyboard: a line of more than %u characters was ignored",
                              static_cast<unsigned>(maxLineLength));
                break;
            case ReadResult::Line:
                // Only a line that was recognised costs a pause; unknown input is read away at
                // full speed.
                if (HandleLine(line)) {
                    clock_.SleepFor(std::chrono::milliseconds(pauseMs));
                }
                break;
            }
        } catch (const std::exception& e) {
            log.addFormat("Keyboard: %s", e.what());
        } catch (int code) {
            log.addFormat("Keyboard: error %d", code);
        } catch (const char* text) {
            log.addFormat("Keyboard: %s", text);
        }
    }
}

bool KeyboardInput::HandleLine(const std::string& line)
{
    // The fourth character is not checked, only required, because handleSdo starts reading at
    // index 4.
    if (line.size() >= 4 && line.compare(0, 3, "sdo") == 0) {
        handleSdo(line);
        return true;
    }
    if (line.empty()) {
        return false;
    }
    std::cout << "You entered: \"" << line << "\"" << std::endl;
    auto command = [this](int code) { requests.Push(OperatorCommand{code, 0, 0.0f}); };
    if (line == "1") command(OperatorCommand::Reset);
    else if (line == "2") command(OperatorCommand::ResetAndEnable);
    else if (line == "5") command(OperatorCommand::StartProgram);
    else if (line == "6") command(OperatorCommand::PauseProgram);
    else if (line == "7") command(OperatorCommand::StopProgram);
    else if (line == "8") command(OperatorCommand::ToggleMotionMode);
    else if (line == "9") command(OperatorCommand::FunctionButton);
    else if (line == "0") command(OperatorCommand::ZeroJointsAndReset);
    else if (line == "o" || line == "l") {
        // Steps of 10 held between 10 and 100. At a limit the unchanged value is queued again.
        override = line == "o" ? std::min(100, override + 10) : std::max(10, override - 10);
        requests.Push(OperatorCommand{OperatorCommand::SetOverride, 0, static_cast<float>(override)});
    } else if (line.size() == 1) {
        // Each string is one axis in the order plus, stop, minus. 'y' is at index 2 of "qay" and
        // takes 10 from axis 0, 'a' sets it to 0, and typing 'q' twice from rest gives 20.
        static const char* const jogKeys[7] = {"qay", "wsx", "edc", "rfv", "tgb", "zhn", "ujm"};
        for (int axis = 0; axis < 7; ++axis) {
            const char* at = std::char_traits<char>::find(jogKeys[axis], 3, line[0]);
            if (at == nullptr) {
                continue;
            }
            const long step = at - jogKeys[axis];
            if (step == 1) {
                jogValues[axis].store(0.0f);
            } else {
                jogValues[axis].store(jogValues[axis].load() + (step == 0 ? 10.0f : -10.0f));
            }
            // 'h' is also the stop key of axis 5 in "zhn", so the help is printed from inside the
            // jog search and that axis stops as well.
            if (line == "h") {
                printHelp();
            }
            return true;
        }
        return false;
    } else {
        return false;
    }
    return true;
}

void KeyboardInput::handleSdo(const std::string& line)
{
    LogSingleton& log = LogSingleton::instance();
    // Lowered before the numbers change, so that a later TakeSdoRequest does not start on a
    // half-replaced set. An earlier request not yet taken is thereby withdrawn, even if this line
    // proves invalid.
    sdoRequest_.store(false);
    log.addFormat(">>>>> '%s'", line.c_str());
    // Four fields, one blank apart; an empty one leaves the rest empty, and what follows the fourth is ignored.
    std::string fields[4];
    const std::string rest = line.substr(4);
    std::size_t from = 0;
    // "sdo 3 0x6040 0 15" fills the fields with "3", "0x6040", "0" and "15". Two blanks in a row
    // make an empty field, which ends the loop and gets the line refused.
    for (std::string& field : fields) {
        const std::size_t blank = rest.find(' ', from);
        field = rest.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
        if (field.empty() || blank == std::string::npos) {
            break;
        }
        from = blank + 1;
    }
    // The fourth field is reached only when the first three are filled, so testing it alone covers
    // all four.
    if (fields[3].empty()) {
        log.addFormat("Invalid command for SDO: Got '%s' '%s' '%s' '%s'", fields[0].c_str(), fields[1].c_str(),
                      fields[2].c_str(), fields[3].c_str());
        return;
    }
    int device = sdoDevice_.load(), address = sdoAddress_.load(), subaddress = sdoSubaddress_.load(),
        value = sdoValue_.load();
    const bool complete = ToNumber(fields[0], device) && ToNumber(fields[1], address) &&
                          ToNumber(fields[2], subaddress) && ToNumber(fields[3], value);
    sdoDevice_.store(device);
    sdoAddress_.store(address);
    sdoSubaddress_.store(subaddress);
    sdoValue_.store(value);
    // Must stay the last store: a thread that sees the flag set then also sees the four numbers.
    sdoRequest_.store(complete);
    std::ostringstream text;
    text << "You entered: sdo device " << device << " address " << std::hex << address << std::dec << " subaddress "
         << subaddress << " value " << value << " (0x" << std::hex << value << ")";
    log.add(text.str());
}

// Each request is handed out once. With a null out it is discarded, and the result is still true.
bool KeyboardInput::TakeSdoRequest(SdoRequest* out)
{
    if (!sdoRequest_.load()) {
        return false;
    }
    if (out != nullptr) {
        out->device = sdoDevice_.load();
        out->address = sdoAddress_.load();
        out->subaddress = sdoSubaddress_.load();
        out->value = sdoValue_.load();
    }
    sdoRequest_.store(false);
    return true;
}

// The keys reach axes 0 to 6 only; HandleLine never changes the last two values.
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
