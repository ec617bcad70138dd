/*
 * Packs panel commands into checksummed frames for a serial port and turns the touch events that
 * come back into queued requests, jog values and screen changes. Connect has to succeed first,
 * since sendCommand drops its bytes while connected_ is false. After that, repeated calls of
 * update run down the splash countdown, then poll through readBuffer, which passes the answer to
 * HandleAnswer, and redraw the live values. The init methods assign the key codes that
 * HandleAnswer compares, and screen decides which codes count, so both sides must change together.
 */
#include "interfaces/DisplayEDIP.h"

#include "foundation/ControllerSettings.h"
#include "foundation/LogSingleton.h"

#include <fcntl.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace {

// The length of a frame is one byte.
constexpr std::size_t commandMax = 255;

// Saturates instead of wrapping: 300 becomes 255 and -5 becomes 0, where a bare cast would give 44
// and 251.
unsigned char Byte(int value)
{
    return static_cast<unsigned char>(std::clamp(value, 0, 255));
}

} // namespace

DisplayEDIP::DisplayEDIP(Clock& clock) : clock_(clock) {}

// The checksum is the low byte of 0x11 plus the length plus the command bytes. For 1B 44 4C that
// is 0x11 + 3 + 0xAB = 0xBF, giving 11 03 1B 44 4C BF 0A 0D.
std::vector<unsigned char> DisplayEDIP::Frame(const std::vector<unsigned char>& command)
{
    // A longer command is cut, so the length byte matches the bytes that follow it.
    const std::size_t n = std::min(command.size(), commandMax);
    std::vector<unsigned char> frame;
    frame.reserve(n + 5);
    frame.push_back(0x11);
    frame.push_back(static_cast<unsigned char>(n));
    unsigned sum = 0x11 + static_cast<unsigned>(n);
    for (std::size_t i = 0; i < n; ++i) {
        frame.push_back(command[i]);
        sum += command[i];
    }
    frame.push_back(static_cast<unsigned char>(sum & 0xFF));
    frame.push_back(0x0A);
    frame.push_back(0x0D);
    return frame;
}

void DisplayEDIP::Connect()
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Display: Connecting...");
    connected_ = false;
    if (port_.Open(port, true)) {
        termios settings{};
        const int fd = port_.Fd();
        // Binary frames both ways: nothing on the line is translated or taken as a control character.
        if (::fcntl(fd, F_SETFL, 0) == 0 && ::tcgetattr(fd, &settings) == 0) {
            ::cfsetispeed(&settings, B115200);
            ::cfsetospeed(&settings, B115200);
            // CSIZE is a field of several bits and must be cleared before CS8 is set in it. The
            // result is 8 data bits, no parity, one stop bit.
            settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
            settings.c_cflag |= CS8 | CLOCAL | CREAD;
            settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
            settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                                       INLCR | IGNCR | ICRNL);
            settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            // With both at zero a read returns at once with whatever has arrived. The descriptor
            // flags were cleared above, so this is what keeps a silent panel from blocking update.
            settings.c_cc[VMIN] = 0;
            settings.c_cc[VTIME] = 0;
            connected_ = ::tcsetattr(fd, TCSANOW, &settings) == 0;
        }
        if (!connected_) {
            port_.Close();
        }
    }
    if (connected_) {
        log.add("Display: Successfully connected to " + port);
    } else {
        log.addError("Display: unable to open " + port);
    }
    shownJoints = jointsShown;
    ResetJogValues();
    // Requests left from an earlier connection are dropped, so that a stale key press is not acted
    // on now.
    requests.Clear();
    command = OperatorCommand();
    spinnerStep = 0;
    // The splash stays for 30 passes of update before the enable screen replaces it.
    countdown = 30;
    if (connected_) {
        clearDisplay();
        sendCommand({esc, 'Z', 'F', 4});
        sendCommand({esc, 'A', 'E', 11});
        sendCommand({esc, 'A', 'F', 4});
    }
    sendStartUpMessage();
}

// The pauses add 2.5 ms to each written frame. Drawing the jog screen takes 21 frames, so about 52
// ms pass before drawScreen returns.
void DisplayEDIP::sendCommand(const std::vector<unsigned char>& bytes)
{
    if (!connected_) {
        return;
    }
    const std::vector<unsigned char> frame = Frame(bytes);
    clock_.SleepFor(std::chrono::microseconds(500));
    if (port_.Write(frame.data(), frame.size())) {
        clock_.SleepFor(std::chrono::milliseconds(2));
    }
}

// Cuts value so that it and its closing zero still fit one frame: after the 9 bytes of a touch
// key, 245 characters remain.
void DisplayEDIP::text(std::vector<unsigned char>& bytes, const std::string& value)
{
    const std::size_t room = bytes.size() < commandMax ? commandMax - bytes.size() - 1 : 0;
    bytes.insert(bytes.end(), value.begin(), value.begin() + static_cast<long>(std::min(room, value.size())));
    bytes.push_back(0);
}

void DisplayEDIP::touchKey(char kind, int x1, int y1, int x2, int y2, int down, int up, const std::string& label)
{
    std::vector<unsigned char> bytes = {esc, 'A', static_cast<unsigned char>(kind), Byte(x1), Byte(y1), Byte(x2),
                                        Byte(y2), Byte(down), Byte(up)};
    text(bytes, label);
    sendCommand(bytes);
}

void DisplayEDIP::clearDisplay()
{
    sendCommand({esc, 'T', 'A'});
    sendCommand({esc, 'A', 'L', 0, 1});
    sendCommand({esc, 'D', 'L'});
}

// Common to the three screens. HandleAnswer tests the down codes 'q', 's' and 'u' before it looks
// at screen, so these keys work everywhere.
void DisplayEDIP::initGeneral()
{
    sendCommand({esc, 'B', 'O', 1, 115, 5, 135, 100, 0, 100, 1, 1});
    sendCommand({esc, 'A', 'B', 1});
    sendCommand({esc, 'A', 'R', 1});
    touchKey('K', 142, 0, 165, 33, 'q', 'r', "E");
    touchKey('K', 142, 34, 165, 67, 's', 't', "J");
    touchKey('K', 142, 68, 165, 107, 'u', 'v', "P");
}

void DisplayEDIP::initEnable()
{
    touchKey('T', 5, 20, 47, 40, 0x21, 0x22, "CReset");
    touchKey('T', 5, 45, 47, 65, 0x23, 0x24, "CEnable");
    touchKey('T', 5, 70, 47, 90, 0x25, 0x26, "CZero");
}

// Zero-based joint j has the down code 2j + 1: A4 sends 7, and HandleAnswer gets (7 - 1) / 2 = 3
// back. Changing a code here breaks that formula and SetActiveJoint.
void DisplayEDIP::initJogJoint()
{
    static const int x[jointsShown] = {36, 36, 36, 94, 94, 94};
    static const int y[jointsShown] = {23, 42, 61, 23, 42, 61};
    sendCommand({esc, 'A', 'R', 2});
    touchKey('K', 0, 18, 20, 35, 1, 2, "CA1");
    touchKey('K', 0, 37, 20, 54, 3, 4, "CA2");
    touchKey('K', 0, 56, 20, 73, 5, 6, "CA3");
    touchKey('K', 55, 18, 75, 35, 7, 8, "CA4");
    touchKey('K', 55, 37, 75, 54, 9, 10, "CA5");
    touchKey('K', 55, 56, 75, 73, 11, 12, "CA6");
    sendCommand({esc, 'A', 'R', 0});
    touchKey('T', 0, 77, 47, 102, 0x11, 0x12, "C-");
    touchKey('T', 58, 77, 105, 102, 0x13, 0x14, "C+");
    sendCommand({esc, 'A', 'P', 1, 1});
    // The screen shows A1 on: the jog keys must move that joint, not one chosen earlier.
    activeJoint = 0;
    // update draws the joint values at these places, which are all zero until the jog screen has
    // been drawn once.
    std::copy(std::begin(x), std::end(x), valueX_);
    std::copy(std::begin(y), std::end(y), valueY_);
}

void DisplayEDIP::initProgram()
{
    touchKey('T', 5, 20, 47, 40, 0x31, 0x32, "CRefresh");
    touchKey('T', 5, 45, 47, 65, 0x33, 0x34, "CLoad");
    touchKey('T', 5, 80, 35, 95, 0x35, 0x36, "CStart");
    touchKey('T', 40, 80, 70, 95, 0x37, 0x38, "CPause");
    touchKey('T', 75, 80, 105, 95, 0x39, 0x3A, "CStop");
}

void DisplayEDIP::sendStartUpMessage()
{
    std::vector<unsigned char> first = {esc, 'Z', 'C', 78, 32};
    text(first, "Nuvarel");
    sendCommand(first);
    std::vector<unsigned char> second = {esc, 'Z', 'C', 78, 48};
    text(second, "Velnor");
    sendCommand(second);
    clock_.SleepFor(std::chrono::milliseconds(1));
    std::vector<unsigned char> version = {esc, 'Z', 'C', 80, 64};
    text(version, ControllerSettings::instance().get_softwareVersion().substr(0, 12));
    sendCommand(version);
}

void DisplayEDIP::barValue()
{
    sendCommand({esc, 'B', 'A', 1, Byte(override)});
}

// Queues no request, unlike a drag of the bar, so a value set by the program does not come back as
// an operator command.
void DisplayEDIP::SetOverride(int percent)
{
    override = percent;
    barValue();
}

// Changes the panel only and leaves activeJoint alone. HandleAnswer uses it to put the mark back
// after refusing a joint.
void DisplayEDIP::SetActiveJoint(int joint)
{
    sendCommand({esc, 'A', 'P', Byte(2 * joint + 1), 1});
}

// Odd steps have no sign and send nothing, so the last one stays and the picture changes on every
// second pass.
void DisplayEDIP::sendAliveSign(int x, int y)
{
    static const char* const spinner[8] = {"\\|", nullptr, "/", nullptr, "-", nullptr, "\\\\", nullptr};
    const char* shown = spinner[spinnerStep & 7];
    if (shown == nullptr) {
        return;
    }
    std::vector<unsigned char> bytes = {esc, 'Z', 'C', Byte(x), Byte(y)};
    text(bytes, shown);
    sendCommand(bytes);
}

void DisplayEDIP::sendStatus(int, int)
{
    std::vector<unsigned char> bytes = {esc, 'Z', 'C', 64, 3};
    text(bytes, statusText);
    sendCommand(bytes);
}

// Cuts toward zero, without rounding. -12.34 gives t = -123 and the text " -12.3"; -0.05 gives t =
// 0 and therefore no minus sign.
void DisplayEDIP::convertDtoC(float value, char* out)
{
    double scaled = static_cast<double>(value) * 10.0;
    // NaN would pass through the clamp unchanged, and converting it to an integer is undefined.
    // Infinities are caught by the clamp.
    if (std::isnan(scaled)) {
        scaled = 0.0;
    }
    const long long t = static_cast<long long>(std::trunc(std::clamp(scaled, -1e12, 1e12)));
    const long long m = std::llabs(t);
    std::fill(out, out + 6, ' ');
    out[6] = 0;
    out[5] = static_cast<char>('0' + m % 10);
    out[4] = '.';
    out[3] = static_cast<char>('0' + (m / 10) % 10);
    int first = 3;
    if (m >= 100) {
        out[2] = static_cast<char>('0' + (m / 100) % 10);
        first = 2;
    }
    if (m >= 1000) {
        out[1] = static_cast<char>('0' + (m / 1000) % 10);
        first = 1;
    }
    if (t < 0) {
        // first is at least 1, so the sign lands in out[0] at the lowest.
        out[first - 1] = '-';
    }
}

void DisplayEDIP::sendDouble(float value, int x, int y)
{
    char field[7];
    convertDtoC(value, field);
    std::vector<unsigned char> bytes = {esc, 'Z', 'C', Byte(x), Byte(y)};
    text(bytes, field);
    sendCommand(bytes);
}

// sending_ makes update return at once while a screen is being built. barValue follows initGeneral
// so that the new bar shows the current override.
void DisplayEDIP::drawScreen(Screen next)
{
    sending_ = true;
    clearDisplay();
    initGeneral();
    if (next == ScreenEnable) {
        initEnable();
    } else if (next == ScreenJog) {
        initJogJoint();
    } else {
        initProgram();
    }
    barValue();
    screen = next;
    sending_ = false;
}

void DisplayEDIP::update()
{
    if (!connected_ || sending_) {
        return;
    }
    spinnerStep = (spinnerStep + 1) % 8;
    if (countdown > 0) {
        --countdown;
        sendAliveSign(80, 80);
        if (countdown == 0) {
            sending_ = true;
            clearDisplay();
            initGeneral();
            sendCommand({esc, 'A', 'P', 'q', 1});
            initEnable();
            barValue();
            sending_ = false;
        }
        return;
    }
    // Events come before drawing, so a change of screen decides in the same pass whether joint
    // values are sent.
    readBuffer();
    sendAliveSign(3, 3);
    sendStatus(0, 0);
    if (screen == ScreenJog) {
        for (int j = 0; j < jointsShown; ++j) {
            sendDouble(jointValues[j], valueX_[j], valueY_[j]);
        }
    }
}

bool DisplayEDIP::readBuffer()
{
    // Already a whole frame, so it bypasses sendCommand; its last byte is the sum 0x12 + 0x01 +
    // 0x53 = 0x66.
    static const unsigned char request[4] = {0x12, 0x01, 'S', 0x66};
    if (!connected_) {
        return false;
    }
    clock_.SleepFor(std::chrono::microseconds(500));
    if (port_.Write(request, sizeof request)) {
        clock_.SleepFor(std::chrono::milliseconds(2));
    }
    unsigned char answer[answerMax];
    const int n = port_.Read(answer, sizeof answer);
    if (n < 4) {
        return false;
    }
    HandleAnswer(answer, static_cast<std::size_t>(n));
    return true;
}

// A key event is ESC 'A', a byte passed over, then the code; a bar event is ESC 'B' and three
// bytes, the last being the override. An event cut off by the end of the answer is not acted on.
void DisplayEDIP::HandleAnswer(const unsigned char* answer, std::size_t size)
{
    LogSingleton& log = LogSingleton::instance();
    // A drag reports every position it passes; only where the bar came to rest is a setting.
    bool barMoved = false;
    auto barSetting = [&] {
        if (barMoved) {
            requests.Push(OperatorCommand{OperatorCommand::SetOverride, 0, static_cast<float>(override)});
            barMoved = false;
        }
    };
    // Each event is skipped whole once read, so a code or value of 27 is not taken for the next ESC.
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (answer[i] != esc) {
            continue;
        }
        if (answer[i + 1] == 'A' && i + 3 < size) {
            // A drag through 45, 60 and 70 followed by a key queues 70 first and then the key's
            // request, keeping the operator's order.
            barSetting();
            const int code = answer[i + 3];
            i += 3;
            // Any key event stops the jog first. Releasing C- or C+ sends 0x12 or 0x14, which
            // matches nothing below, so the joint stays stopped.
            ResetJogValues();
            if (code == 'q') {
                drawScreen(ScreenEnable);
            } else if (code == 's') {
                drawScreen(ScreenJog);
            } else if (code == 'u') {
                drawScreen(ScreenProgram);
            } else if (screen == ScreenEnable) {
                if (code == 0x21) requests.Push(OperatorCommand{OperatorCommand::Reset, 0, 0.0f});
                else if (code == 0x23) requests.Push(OperatorCommand{OperatorCommand::ResetAndEnable, 0, 0.0f});
                else if (code == 0x25) requests.Push(OperatorCommand{OperatorCommand::ZeroJointsAndReset, 0, 0.0f});
            } else if (screen == ScreenJog) {
                if (code >= 1 && code <= 11 && code % 2 == 1) {
                    const int joint = (code - 1) / 2;
                    // With robotJoints at 4, code 9 means joint index 4 and is refused; the
                    // earlier joint stays active.
                    if (joint < robotJoints) {
                        activeJoint = joint;
                    } else {
                        log.addFormat("Display: joint %d refused, the robot has %d joints", joint + 1, robotJoints);
                        SetActiveJoint(activeJoint);
                    }
                } else if ((code == 0x11 || code == 0x13) && activeJoint < robotJoints) {
                    jogValues[activeJoint] = code == 0x11 ? -100.0f : 100.0f;
                }
            } else if (screen == ScreenProgram) {
                if (code == 0x35) requests.Push(OperatorCommand{OperatorCommand::StartProgram, 0, 0.0f});
                else if (code == 0x37) requests.Push(OperatorCommand{OperatorCommand::PauseProgram, 0, 0.0f});
                else if (code == 0x39) requests.Push(OperatorCommand{OperatorCommand::StopProgram, 0, 0.0f});
            }
        } else if (answer[i + 1] == 'B' && i + 4 < size) {
            const int a = answer[i + 2], b = answer[i + 3], c = answer[i + 4];
            i += 4;
            std::cout << "bar: " << a << " " << b << " " << c << std::endl;
            override = c;
            barMoved = true;
        }
    }
    // Covers a drag that no key event followed. One that spans several answers queues one request
    // for each.
    barSetting();
}

// Copies nothing before Connect, because shownJoints is still 0.
void DisplayEDIP::SetValues(const DataTypes::RobotState& state)
{
    for (int j = 0; j < std::min(shownJoints, static_cast<int>(jointsShown)); ++j) {
        jointValues[j] = state.jointSetpoints[j];
    }
}

// Removes the request from the queue; its other fields, such as an override percentage, can still
// be read from command.
int DisplayEDIP::GetCommand()
{
    return TakeCommand().code;
}

OperatorCommand DisplayEDIP::TakeCommand()
{
    command = requests.Take();
    return command;
}

// nine needs room for nine floats; the last three are always zero here.
void DisplayEDIP::GetJogValues(float* nine)
{
    std::fill(nine, nine + 9, 0.0f);
    std::copy(std::begin(jogValues), std::end(jogValues), nine);
}

void DisplayEDIP::ResetJogValues()
{
    std::fill(std::begin(jogValues), std::end(jogValues), 0.0f);
}
