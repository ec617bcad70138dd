// The console keyboard: operator keys, jog steps and the CANopen "sdo" service line typed on standard input.
#pragma once

#include "core/OperatorCommand.h"
#include "core/OperatorCommandQueue.h"
#include "core/OperatorInput.h"
#include "foundation/Clock.h"

#include <atomic>
#include <cstddef>
#include <istream>
#include <string>

// Reads text as a 32-bit number as a text stream would ("0x" and more: hexadecimal); false only
// for an empty text, which leaves value as it was.
bool ToNumber(const std::string& text, int& value);

class KeyboardInput : public OperatorInput {
public:
    // Longer lines are no key and no service line: they are skipped whole, never stored.
    static constexpr std::size_t maxLineLength = 1024;
    // After a line that asked for something: keys held down or typed ahead come at this pace.
    static constexpr int pauseMs = 100;

    enum class ReadResult { Line, TooLong, End };

    explicit KeyboardInput(Clock& clock = Clock::System());
    // Reads lines on a detached thread for the rest of the process; the object and in must live as long.
    void StartThread(std::istream& in);
    // The next line without its line end, at most maxLineLength characters.
    static ReadResult ReadLine(std::istream& in, std::string& line);
    // One typed line (without its line end); true when it was a key or a service line.
    bool HandleLine(const std::string& line);
    void printHelp();

    // The oldest waiting request, taken; code 0 when none. Once the main loop has attached the
    // requests to the command path, it takes them itself.
    OperatorCommand TakeCommand() { return requests.Take(); }
    void GetJogValues(float* nine) override;
    void ResetJogValues() override;
    void resetJogValues() { ResetJogValues(); }
    bool TakeSdoRequest(SdoRequest* out) override;

    OperatorCommandQueue requests{"Keyboard"};
    std::atomic<float> jogValues[9] = {};
    // Only the keyboard thread steps it.
    int override = 40;

private:
    void threadKeyboardLoop(std::istream& in);
    void handleSdo(const std::string& line);

    Clock& clock_;
    // Complete before the flag is set; read only after it was seen set.
    std::atomic<int> sdoDevice_{0};
    std::atomic<int> sdoAddress_{0};
    std::atomic<int> sdoSubaddress_{0};
    std::atomic<int> sdoValue_{0};
    std::atomic<bool> sdoRequest_{false};
};
