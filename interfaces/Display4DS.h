// The serial hand-held panel: answers each input frame with a message, file-name or position frame, and turns its keys and jog axes into operator requests.
#pragma once

#include "core/MainLoop.h"
#include "core/OperatorCommand.h"
#include "core/OperatorCommandQueue.h"
#include "foundation/Clock.h"
#include "foundation/FilterAverage.h"
#include "foundation/RobotState.h"
#include "interfaces/SerialLine.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Used on the main thread only; the log's display queue that other threads fill is guarded there.
class Display4DS : public OperatorInput, public MainLoopParticipant {
public:
    static constexpr std::size_t inputFrameSize = 17;
    static constexpr std::size_t positionFrameSize = 103;
    static constexpr std::size_t messageFrameSize = 38;
    static constexpr std::size_t fileNameFrameSize = 25;
    static constexpr int connectionAttempts = 50;
    // Jog modes of the panel's selector.
    static constexpr int jogModeExternal = 6;
    static constexpr int jogModePlatform = 7;

    // Dead band of the jog axes ("JogBias" of the robot file).
    static int jogBias;
    // Where the panel is looked for when the port setting is empty or does not answer.
    static std::vector<std::string> DefaultPorts();

    explicit Display4DS(Clock& clock = Clock::System());
    ~Display4DS() override = default;

    // Opens port, or else searches searchPorts; true when a panel answered.
    bool Connect(const std::string& port);
    bool IsConnected() const { return connected_; }
    // One input frame read (never blocks) and, for a complete one, one output frame written.
    void update();
    // What the position frame shows, from the published state.
    void SetValues(const DataTypes::RobotState& state);
    // As a participant of the main loop's passes: the keys before the mode checks, the values after.
    void StartOfPass() override { update(); }
    void Publish(const DataTypes::RobotState& rs, Clock& /*clock*/) override { SetValues(rs); }
    // The oldest waiting request's code, taken; its parameters stay readable in command.
    int GetCommand();
    void resetJogValues();

    void SendPosition();
    void SendMessage();
    void SendFilename();

    // The panel's part of one input frame: jog mode, value, jog values and the key's request.
    void HandleInputFrame(const unsigned char* frame);
    // One jog axis byte (128 at rest) through the dead band: -50..50.
    static int JogAxisValue(unsigned char axis, int deadBand);
    // A position in degrees or mm as the panel's number: tenths plus 3600, held at the ends of 16 bits.
    static std::uint16_t PositionNumber(float position);

    // The oldest waiting request, taken and kept in command; code 0 when none. Once the main loop
    // has attached the requests to the command path, it takes them itself.
    OperatorCommand TakeCommand();
    // The axes of the last input frame; 0 once it is the jog dead-man time old.
    void GetJogValues(float* nine) override;
    void ResetJogValues() override { resetJogValues(); }

    // Seam: the ports of the search, in order.
    std::vector<std::string> searchPorts = DefaultPorts();
    // Joints the robot has: reference keys of the others are refused.
    int robotJoints = 6;

    float jogValues[9] = {};
    // The keys' requests, one per input frame, waiting for the main loop.
    OperatorCommandQueue requests{"Display 4DS"};
    // The request taken last.
    OperatorCommand command;
    int jogMode = 0;
    int value = 0;

private:
    bool tryPort(const std::string& path);
    void send(const unsigned char* frame, std::size_t size);
    void key(int code);

    Clock& clock_;
    // When the last input frame came: a panel that falls silent stops its jog after the jog dead-man time.
    Clock::MonotonicTime lastInputFrame_{};
    SerialLine port_;
    bool connected_ = false;

    int override_ = 0;
    float shownJoints_[9] = {};
    int errorCodes_[9] = {};
    int temperatures_[9] = {};
    int referenceAll_ = 0;
    int referenceMask_ = 0;
    int supply_ = 0;
    int current_ = 0;
    DataTypes::FilterAverage supplyFilter_{5};
    DataTypes::FilterAverage currentFilter_{1};
    float platformValues_[4] = {};
    int platformErrorCodes_[4] = {};
    int kinematicState_ = 0;
    std::string statusText_;
    int programIndex_ = 0;
    int programSecond_ = 0;
    int programRunState_ = 0;
    int programFourth_ = 0;
    std::string programName_ = std::string(20, ' ');
    int inputMasks_[3] = {};
    int outputMasks_[3] = {};
    bool inputs_[DataTypes::RobotState::maxIOs] = {};
    bool outputs_[DataTypes::RobotState::maxIOs] = {};
    bool messageFlag_ = false;
    std::string message_;
    bool fileNameFlag_ = false;
    std::string fileName_;
    // A held key repeats in every frame: a refused one is logged once per press.
    int refusedKey_ = -1;
};
