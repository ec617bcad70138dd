// The text protocol's frame reader and word splitters on any byte stream: frames always run from
// start token to end token within the fixed buffer, words hold no blank, and the scans of the jog
// telegram and of the VAR, SYSTEM, CANBridge and PROG requests never read past their frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "foundation/ProcessHealth.h"
#include "fuzz/FuzzKit.h"
#include "interfaces/ComServer.h"
#include "interfaces/KvtFrame.h"

namespace {

struct Fixture {
    Fixture()
    {
        LogSingleton::CreateInstance(FuzzKit::ScratchLogOptions());
    }
    // Never started and without a socket: it parses, and sends nothing.
    ComServer connection{nullptr, nullptr, nullptr, -1};
    // An unstarted controller without a bus, for the requests that reach its memory and interpreter.
    RobotMaster rm;
    ComServer controllerConnection{&rm, nullptr, nullptr, -1};
};

// The request types parsed against the controller. The bridge is never switched on here (that
// disables the motors, with pauses); odd-sized inputs run in bridge mode instead.
bool ControllerRequest(const std::vector<std::string>& words)
{
    if (words.size() < 3) {
        return false;
    }
    const std::string& type = words[2];
    if (type.rfind("CANBridge", 0) == 0) {
        return words.size() < 4 || words[3] != "SwitchOn";
    }
    return type.rfind("VAR", 0) == 0 || type.rfind("SYSTEM", 0) == 0 || type.rfind("PROG", 0) == 0;
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    ProcessHealth::instance().set_opMode(size % 2 == 1 ? opModeCanBridge : opModeNormal);
    KvtFrameReader reader;
    for (size_t i = 0; i < size; ++i) {
        if (reader.Feed(static_cast<char>(data[i])) != KvtFrameReader::Result::Frame)
            continue;
        char* frame = reader.Frame();
        const int length = reader.Length();
        Check(length >= 14 && length <= KvtFrameReader::maxFrameLength && frame[length] == '\0');
        Check(std::memcmp(frame, "KVTSTART", 8) == 0 && std::memcmp(frame + length - 6, "KVTEND", 6) == 0);
        const auto words = SplitKvtWords(frame, static_cast<size_t>(length));
        for (const std::string& w : words)
            Check(!w.empty() && w.find(' ') == std::string::npos);
        // Other types print a line each; the jog telegram is the one that scans numbers here.
        if (words.size() >= 3 && words[2].rfind("ALIVEJOG", 0) == 0)
            fixture.connection.ParseMessage(frame, length);
        else if (ControllerRequest(words))
            fixture.controllerConnection.ParseMessage(frame, length);
    }
    // What PROG appended goes, so memory stays bounded over any number of inputs.
    fixture.rm.MotionInterpreter().DeleteAll();
    ProcessHealth::instance().set_opMode(opModeNormal);
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const std::string& piece : SplitIgnoreEscaped(text, '"'))
        total += piece.size();
    Check(total <= text.size());
    return 0;
}
