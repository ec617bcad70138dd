// The eDIP graphic touch panel: draws its enable, jog and program screens and turns touch keys and the override bar into operator requests and jog values.
#pragma once

#include "core/MainLoop.h"
#include "core/OperatorCommand.h"
#include "core/OperatorCommandQueue.h"
#include "foundation/Clock.h"
#include "foundation/RobotState.h"
#include "interfaces/SerialLine.h"

#include <cstddef>
#include <string>
#include <vector>

// A component a start-up may use in the hand-held display's place; used from one thread only.
class DisplayEDIP : public OperatorInput {
public:
    static constexpr unsigned char esc = 0x1B;
    static constexpr std::size_t answerMax = 128;
    static constexpr int jointsShown = 6;
    enum Screen { ScreenEnable = 0, ScreenJog = 1, ScreenProgram = 3 };

    explicit DisplayEDIP(Clock& clock = Clock::System());
    ~DisplayEDIP() override = default;

    // Opens port, draws the start screens and the splash.
    void Connect();
    bool IsConnected() const { return connected_; }
    // One pass: the splash countdown, then the touch events, spinner, status and joint values.
    void update();
    // Requests the panel's send buffer and acts on its events; false when fewer than 4 bytes came.
    bool readBuffer();
    // The events of one send-buffer answer.
    void HandleAnswer(const unsigned char* answer, std::size_t size);
    void SetValues(const DataTypes::RobotState& state);
    int GetCommand();
    void SetOverride(int percent);
    void SetActiveJoint(int joint);

    void clearDisplay();
    void initGeneral();
    void initEnable();
    void initJogJoint();
    void initProgram();
    void sendStartUpMessage();
    void sendStatus(int, int);
    void sendAliveSign(int x, int y);
    void sendDouble(float value, int x, int y);
    // Six characters: digits of value x 10 with a point before the last one (out needs 7 places).
    static void convertDtoC(float value, char* out);
    // 0x11, length, the command, checksum, 0x0A 0x0D.
    static std::vector<unsigned char> Frame(const std::vector<unsigned char>& command);

    // The touch keys' oldest waiting request, taken and kept in command; code 0 when none. Once
    // the main loop has attached the requests to the command path, it takes them itself.
    OperatorCommand TakeCommand();
    // OperatorInput: jog values of joints 1 to 6.
    void GetJogValues(float* nine) override;
    void ResetJogValues() override;

    // Seam: the panel's serial port.
    std::string port = "/dev/ttyO1";
    // Joints the robot has: the jog screen selects no other.
    int robotJoints = jointsShown;

    float jogValues[jointsShown] = {};
    int override = 40;
    // The touch keys' and the bar's requests, waiting for the main loop.
    OperatorCommandQueue requests{"Display"};
    // The request taken last.
    OperatorCommand command;
    std::string statusText = "NC";
    int shownJoints = 0;
    float jointValues[jointsShown] = {};
    int activeJoint = 0;
    int screen = ScreenEnable;
    int spinnerStep = 0;
    int countdown = 20;

private:
    void sendCommand(const std::vector<unsigned char>& command);
    void text(std::vector<unsigned char>& command, const std::string& text);
    void touchKey(char kind, int x1, int y1, int x2, int y2, int down, int up, const std::string& label);
    void drawScreen(Screen next);
    void barValue();

    Clock& clock_;
    SerialLine port_;
    bool connected_ = false;
    bool sending_ = false;
    int valueX_[jointsShown] = {};
    int valueY_[jointsShown] = {};
};
