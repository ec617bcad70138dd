/*
 * Talks to a serial panel by request and reply: Connect() finds the port by listening for the
 * start of a frame, then each update() reads at most one input frame and answers a valid one with
 * one output frame. HandleInputFrame() turns the input into jog values, fetched through
 * GetJogValues(), and into key requests that wait in a queue. In the other direction SetValues()
 * copies the robot state into members, and SendPosition() builds its frame from them, so the panel
 * shows the state of the last SetValues() call. The outputs copied there also decide which request
 * an output key makes.
 */
#include "interfaces/Display4DS.h"

#include "core/RobotMaster.h"
#include "foundation/DisplayMessages.h"
#include "foundation/LogSingleton.h"

#include <termios.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Whole part of a state value; NaN and values beyond int give 0 or the nearest end.
int Truncate(float value)
{
    if (std::isnan(value)) {
        return 0;
    }
    const double whole = std::trunc(static_cast<double>(value));
    // The ends are checked before the cast because converting a double outside the range of int is
    // undefined. 3e9 gives 2147483647, and -2.7 gives -2.
    if (whole >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (whole <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(whole);
}

// Big-endian, held at 0 and 65535: a wrapped number would show another value.
void Put16(unsigned char* at, long long number)
{
    // 3723 is 0x0E8B and is stored as 0E 8B; 70000 becomes FF FF and -5 becomes 00 00.
    const long long held = std::clamp(number, 0LL, 65535LL);
    at[0] = static_cast<unsigned char>(held >> 8);
    at[1] = static_cast<unsigned char>(held & 0xFF);
}

// The text, cut to width, padded with blanks.
void PaddedField(unsigned char* at, std::size_t width, const std::string& text)
{
    const std::size_t n = std::min(width, text.size());
    std::memcpy(at, text.data(), n);
    std::memset(at + n, ' ', width - n);
}

// The text, cut to width; a shorter one ends in a zero byte, then blanks.
void TerminatedField(unsigned char* at, std::size_t width, const std::string& text)
{
    PaddedField(at, width, text);
    if (text.size() < width) {
        // Replaces the first padding blank: "ab" in a field of 5 becomes a, b, 0, blank, blank. A
        // text that fills the field has no zero byte, so its width alone ends it.
        at[text.size()] = 0;
    }
}

// A frame of one terminated text field: FF, the two kind bytes, the field, 42 FF.
template <std::size_t size>
std::array<unsigned char, size> TextFrame(unsigned char kind, unsigned char id, const std::string& text)
{
    std::array<unsigned char, size> f;
    f[0] = 0xFF;
    f[1] = kind;
    f[2] = id;
    // Three bytes in front and two behind leave size - 5 for the text: 33 characters in the
    // message frame, 20 in the file-name frame.
    TerminatedField(f.data() + 3, size - 5, text);
    f[size - 2] = 0x42;
    f[size - 1] = 0xFF;
    return f;
}

int LowByte(int value)
{
    return value & 0xFF;
}

} // namespace

int Display4DS::jogBias = 30;

std::vector<std::string> Display4DS::DefaultPorts()
{
    return {"/dev/serial0", "/dev/ttyO0", "/dev/ttyO1", "/dev/ttyO2", "/dev/ttyO3"};
}

Display4DS::Display4DS(Clock& clock) : clock_(clock) {}

bool Display4DS::Connect(const std::string& port)
{
    LogSingleton& log = LogSingleton::instance();
    log.add(" ");
    log.add("Display 4DS: Connecting...");
    connected_ = false;
    port_.Close();
    // A port that fails here is tried again if searchPorts also lists it. The first path that
    // answers wins, so the order of the list matters.
    bool found = !port.empty() && tryPort(port);
    if (!found) {
        log.add("Display 4DS: Detecting serial port");
        for (const std::string& path : searchPorts) {
            if (tryPort(path)) {
                found = true;
                break;
            }
        }
    }
    connected_ = found;
    resetJogValues();
    // Key presses still queued from an earlier connection must not act after a new one, so they go
    // together with the jog values and the last request taken. This happens even when no panel was
    // found.
    requests.Clear();
    command = OperatorCommand();
    log.add(" ");
    return connected_;
}

bool Display4DS::tryPort(const std::string& path)
{
    LogSingleton& log = LogSingleton::instance();
    log.add("Display 4DS: Trying serial port " + path);
    if (!port_.Open(path, true)) {
        log.addError("Display 4DS: Port not available");
        return false;
    }
    clock_.SleepFor(std::chrono::milliseconds(100));
    log.add("Display 4DS: Opened successfully. Configuring...");
    if (!port_.IsTerminal()) {
        log.add("Error: device is not a tty...");
        port_.Close();
        return false;
    }
    termios settings{};
    if (::tcgetattr(port_.Fd(), &settings) != 0) {
        log.addError("Display 4DS: Error: cannot get current tty configuration...");
        port_.Close();
        return false;
    }
    // The frames are binary, so the terminal layer must not alter bytes. ICRNL would turn key code
    // 0x0D into 0x0A, IXON would swallow 0x11, ISTRIP would cut the top bit of the axis bytes, and
    // PARMRK would double each 0xFF.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | ICRNL | IXON);
    // Output processing could otherwise insert a carriage return before a 0x0A byte and lengthen
    // the frame.
    settings.c_oflag = 0;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    settings.c_cflag |= CS8;
    // With both at 0 a read returns at once with whatever has arrived, even nothing. The polling
    // below and update() on the main thread rely on this.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, B115200) != 0 || ::cfsetospeed(&settings, B115200) != 0) {
        log.addError("Display 4DS: Error: cannot set baud rate...");
        port_.Close();
        return false;
    }
    if (::tcsetattr(port_.Fd(), TCSAFLUSH, &settings) != 0) {
        log.addError("Display 4DS: Error: cannot set new configuration...");
        port_.Close();
        return false;
    }
    clock_.SleepFor(std::chrono::milliseconds(100));
    log.add("Display 4DS: Port successfully configured, checking connection");
    bool havePrevious = false;
    unsigned char previous = 0;
    // Each attempt takes one byte or sleeps 20 ms, so a silent line is given up after about one
    // second (50 x 20 ms). Received bytes use up attempts too.
    for (int attempt = 0; attempt < connectionAttempts; ++attempt) {
        unsigned char byte = 0;
        if (port_.Read(&byte, 1) != 1) {
            clock_.SleepFor(std::chrono::milliseconds(20));
            continue;
        }
        // FF 00 is how an input frame begins. Only these two bytes are consumed here; the rest of
        // that frame stays on the line for update() to deal with.
        if (havePrevious && previous == 0xFF && byte == 0x00) {
            log.add("Display 4DS: Connection successful");
            return true;
        }
        previous = byte;
        havePrevious = true;
    }
    log.add("Display 4DS: Port available but no display connected");
    port_.Close();
    return false;
}

void Display4DS::update()
{
    if (!connected_) {
        return;
    }
    unsigned char frame[inputFrameSize];
    const int n = port_.Read(frame, sizeof frame);
    // A frame counts only if all 17 bytes come in one read; a shorter read is dropped like a wrong
    // header and gets no answer.
    if (n != static_cast<int>(inputFrameSize) || frame[0] != 0xFF || frame[1] != 0x00) {
        // The rest of a broken frame would shift every later one: the panel's next frame starts afresh.
        if (n > 0) {
            ::tcflush(port_.Fd(), TCIFLUSH);
        }
        return;
    }
    HandleInputFrame(frame);

    std::string text;
    if (DisplayMessages::instance().DisplayGetMessage(&text)) {
        messageFlag_ = true;
        message_ = text;
    }
    if (DisplayMessages::instance().DisplayGetFilename(&text)) {
        fileNameFlag_ = true;
        fileName_ = text;
    }
    // One answer per input frame: a message goes before a file name, and both before the position.
    // If both texts arrive together, the file name keeps its flag and goes out with a later frame;
    // a newer name fetched meanwhile replaces it.
    if (messageFlag_) {
        SendMessage();
    } else if (fileNameFlag_) {
        SendFilename();
    } else {
        SendPosition();
    }
}

int Display4DS::JogAxisValue(unsigned char axis, int deadBand)
{
    const int r = static_cast<int>(axis) - 128;
    if (-deadBand < r && r < deadBand) {
        return 0;
    }
    // Subtracting the dead band lets the value grow from 0 at its edge instead of jumping. With a
    // dead band of 30, byte 200 gives 72, then 42, then 21; byte 255 gives 127, 97, 48; byte 158
    // gives exactly 0.
    const int v = std::clamp(r > 0 ? r - deadBand : r + deadBand, -100, 100);
    return v / 2;
}

void Display4DS::HandleInputFrame(const unsigned char* frame)
{
    lastInputFrame_ = clock_.MonotonicNow();
    // The mode must be stored before the axes are mapped, and the value before key() runs, since
    // key 0x3C sends it along.
    jogMode = frame[3];
    value = frame[4];
    float a[9];
    for (int i = 0; i < 9; ++i) {
        a[i] = static_cast<float>(JogAxisValue(frame[5 + i], jogBias));
    }
    // Starts at zero so that axes the mode does not use, and all axes in an unknown mode, stand
    // still instead of keeping the last frame's jog.
    float jog[9] = {};
    switch (jogMode) {
    case 0:
    case 1:
        jog[0] = -a[0], jog[1] = -a[1], jog[2] = a[2], jog[3] = a[3], jog[4] = -a[4], jog[5] = a[5];
        break;
    case 2:
    case 3:
    case 4:
    case 5:
        jog[0] = -a[1], jog[1] = a[2], jog[2] = -a[0], jog[3] = a[3], jog[4] = -a[4], jog[5] = a[5];
        break;
    case jogModeExternal:
        jog[6] = a[6], jog[7] = a[7], jog[8] = a[8];
        break;
    case jogModePlatform:
        jog[0] = -a[1], jog[1] = -a[0], jog[2] = -a[2];
        break;
    default:
        break;
    }
    std::copy(std::begin(jog), std::end(jog), jogValues);
    key(frame[14]);
}

void Display4DS::key(int code)
{
    // Any other code, including that of a frame without this key, ends the press, so pressing the
    // refused key again is logged again.
    if (code != refusedKey_) {
        refusedKey_ = -1;
    }
    auto set = [this](int c, int parameter = 0, float number = 0.0f) { requests.Push(OperatorCommand{c, parameter, number}); };
    switch (code) {
    case 0x1E: set(10); return;
    case 0x28: set(13); return;
    case 0x32: set(11); return;
    case 0x3C: set(33, 0, static_cast<float>(value)); return;
    case 0x4F: set(16); return;
    case 0x50: set(61); return;
    case 0x51: set(3); return;
    case 0x52: set(4); return;
    case 0x53: set(62); return;
    case 0x55: set(7); return;
    case 0x56: set(8); return;
    case 0x57: set(9); return;
    case 0x5A: set(5); return;
    case 0x5B: set(52); return;
    case 0x5C: set(50); return;
    case 0x5D: set(54); return;
    case 0x5E: set(55); return;
    case 0x5F: set(83); return;
    case 0x60: set(56); return;
    case 0x61: set(57); return;
    case 0x64: set(80); return;
    case 0x65: set(81); return;
    case 0x66: set(82); return;
    case 0x67: set(84); return;
    case 0x6E: set(70); return;
    case 0x6F: set(71); return;
    case 0x0A:
    case 0x0B: set(21); return;
    case 0x0C:
    case 0x0D: set(22); return;
    case 0x0E:
    case 0x0F: set(23); return;
    case 0x11: set(24); return;
    default: break;
    }
    if (code >= 0x46 && code <= 0x4B) {
        // Codes 0x46 to 0x4B stand for joints 0 to 5. On a robot with 4 joints, 0x4A gives joint 4
        // and is refused.
        const int joint = code - 0x46;
        if (joint < robotJoints) {
            set(15, joint);
        } else if (refusedKey_ != code) {
            refusedKey_ = code;
            LogSingleton::instance().addFormat("Display 4DS: reference key of joint %d refused, the robot has %d joints",
                                               joint, robotJoints);
        }
        return;
    }
    if (code >= 120 && code < 120 + DataTypes::RobotState::maxIOs) {
        // The key toggles: code 123 is channel 3 and requests 32 if that output was on in the last
        // SetValues(), otherwise 31. Until a new state arrives, a repeated press makes the same
        // request again.
        const int channel = code - 120;
        set(outputs_[channel] ? 32 : 31, channel);
    }
}

std::uint16_t Display4DS::PositionNumber(float position)
{
    // NaN is shown like position 0. It is caught first because clamp would pass it on to the
    // integer cast.
    if (std::isnan(position)) {
        return 3600;
    }
    // The offset keeps negative positions above zero down to -360: 12.34 gives 123 + 3600 = 3723,
    // -90 gives 2700, and -400 is held at 0.
    const double tenths = std::trunc(static_cast<double>(position * 10.0f)) + 3600.0;
    return static_cast<std::uint16_t>(std::clamp(tenths, 0.0, 65535.0));
}

void Display4DS::SetValues(const DataTypes::RobotState& state)
{
    for (int i = 0; i < 9; ++i) {
        shownJoints_[i] = state.jointSetpoints[i];
        errorCodes_[i] = state.errorCodes[i];
        temperatures_[i] = Truncate(state.boardTemperatures[i]);
    }
    for (int k = 0; k < 4; ++k) {
        platformValues_[k] = state.platformSetpoints[k];
        // The platform's codes are entries 7 to 10 of the same array, so entries 7 and 8 are also
        // kept as the codes of the last two joints.
        platformErrorCodes_[k] = state.errorCodes[7 + k];
    }
    referenceAll_ = state.referenceState;
    referenceMask_ = 0;
    for (int k = 0; k < 16; ++k) {
        if (state.jointReferenced[k]) {
            referenceMask_ |= 1 << k;
        }
    }
    supply_ = state.supplyVoltage;
    // The filters advance once per SetValues() call, not per frame sent; SendPosition() only reads
    // their averages.
    supplyFilter_.GetNewAverage(static_cast<float>(supply_));
    current_ = state.currentAll;
    currentFilter_.GetNewAverage(static_cast<float>(current_));
    kinematicState_ = state.kinematicState;
    override_ = Truncate(state.overridePercent);
    statusText_ = state.hardwareState;
    programIndex_ = std::max(0, state.programCommandIndex);
    programSecond_ = state.programCommandCount;
    programRunState_ = state.programRunState;
    programFourth_ = state.reservedProgramValue;
    std::copy(std::begin(state.digitalInputs), std::end(state.digitalInputs), inputs_);
    std::copy(std::begin(state.digitalOutputs), std::end(state.digitalOutputs), outputs_);
    for (int m = 0; m < 3; ++m) {
        // Each mask covers the first eight channels of a block of ten: 20 to 27, 30 to 37 and 40
        // to 47. Input 32 thus sets bit 2 of the second mask.
        const int base = 20 + 10 * m;
        inputMasks_[m] = 0;
        outputMasks_[m] = 0;
        for (int k = 0; k < 8; ++k) {
            inputMasks_[m] |= inputs_[base + k] ? 1 << k : 0;
            outputMasks_[m] |= outputs_[base + k] ? 1 << k : 0;
        }
    }
    programName_ = state.programName.substr(0, 20);
    programName_.resize(20, ' ');
}

int Display4DS::GetCommand()
{
    return TakeCommand().code;
}

OperatorCommand Display4DS::TakeCommand()
{
    // Overwritten even when nothing waits, so command does not keep an old request after an empty
    // take.
    command = requests.Take();
    return command;
}

void Display4DS::GetJogValues(float* nine)
{
    // The age is checked when the values are fetched, because a silent panel causes no call that
    // could clear them. They stay 0 until another valid frame arrives.
    if (Clock::MillisecondsBetween(lastInputFrame_, clock_.MonotonicNow()) >= RobotMaster::jogDeadManMs) {
        resetJogValues();
    }
    std::copy(std::begin(jogValues), std::end(jogValues), nine);
}

void Display4DS::resetJogValues()
{
    std::fill(std::begin(jogValues), std::end(jogValues), 0.0f);
}

void Display4DS::send(const unsigned char* frame, std::size_t size)
{
    // Write errors are not reported: the panel's next frame asks again.
    port_.Write(frame, size);
}

void Display4DS::SendPosition()
{
    if (!connected_) {
        return;
    }
    unsigned char f[positionFrameSize] = {};
    f[0] = 0xFF;
    f[1] = 0x00;
    f[2] = 0x1C;
    if (jogMode == jogModePlatform) {
        // Blocks of four bytes start at 3: number in two bytes, error code, temperature. Only four
        // blocks are filled here and their temperature bytes stay 0, as do the other five blocks,
        // from the frame's zero initialisation.
        for (int i = 0; i < 4; ++i) {
            Put16(f + 3 + 4 * i, PositionNumber(platformValues_[i]));
            f[5 + 4 * i] = static_cast<unsigned char>(LowByte(platformErrorCodes_[i]));
        }
    } else {
        for (int i = 0; i < 9; ++i) {
            Put16(f + 3 + 4 * i, PositionNumber(shownJoints_[i]));
            f[5 + 4 * i] = static_cast<unsigned char>(LowByte(errorCodes_[i]));
            f[6 + 4 * i] = static_cast<unsigned char>(LowByte(temperatures_[i]));
        }
    }
    const long long supply = static_cast<long long>(std::floor(supplyFilter_.GetAverage()));
    // Rounds down to a multiple of ten: 24037 becomes 24030. The double remainder keeps the
    // subtracted part within 0 to 9 for negative values too, so -3 becomes -10, which Put16() then
    // holds at 0.
    Put16(f + 39, supply - ((supply % 10) + 10) % 10);
    Put16(f + 41, Truncate(currentFilter_.GetAverage()) / 10);
    // The single-byte fields carry only the low eight bits, unlike the 16-bit ones, which are held
    // at their ends.
    f[43] = static_cast<unsigned char>(LowByte(override_));
    f[44] = static_cast<unsigned char>(LowByte(kinematicState_));
    f[45] = static_cast<unsigned char>(LowByte(programFourth_));
    f[46] = static_cast<unsigned char>(LowByte(programRunState_));
    Put16(f + 47, programIndex_);
    Put16(f + 49, programSecond_);
    f[51] = 0;
    PaddedField(f + 52, 20, programName_);
    f[72] = static_cast<unsigned char>(LowByte(referenceAll_));
    // Bit k is joint k's reference flag, sixteen in all, which just fills the two bytes.
    Put16(f + 73, referenceMask_);
    for (int m = 0; m < 3; ++m) {
        f[75 + m] = static_cast<unsigned char>(inputMasks_[m]);
        f[78 + m] = static_cast<unsigned char>(outputMasks_[m]);
    }
    PaddedField(f + 81, 20, statusText_);
    f[101] = 0x42;
    f[102] = 0xFF;
    send(f, sizeof f);
}

void Display4DS::SendMessage()
{
    if (!connected_) {
        return;
    }
    const auto f = TextFrame<messageFrameSize>(0x02, 0x22, message_);
    send(f.data(), f.size());
    // The flag falls only after the write, so a call without a connection keeps the message
    // waiting.
    messageFlag_ = false;
}

void Display4DS::SendFilename()
{
    if (!connected_) {
        return;
    }
    const auto f = TextFrame<fileNameFrameSize>(0x01, 0x14, fileName_);
    send(f.data(), f.size());
    fileNameFlag_ = false;
}
