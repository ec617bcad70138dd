// The "CONFIG" requests on any frame text, against a controller that was never started: no request
// crashes, hangs or reads past its frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ProjectManager.h"
#include "core/RobotMaster.h"
#include "foundation/LogSingleton.h"
#include "fuzz/FuzzScratch.h"
#include "interfaces/ComServer.h"
#include "interfaces/KvtFrame.h"

namespace {

struct Fixture {
    Fixture()
    {
        LogSingleton::Options options;
        if (!FuzzScratch::Folder().empty()) {
            options.logDirectory = FuzzScratch::Folder();
            options.workingDirectory = FuzzScratch::Folder();
        }
        options.console = [](bool, const std::string&) {};
        LogSingleton::CreateInstance(options);
    }
    RobotMaster rm;
    ProjectSectionOwners owners;
    ProjectManager pm{&owners};
    // Never started and without a socket: it parses, and sends nothing.
    ComServer connection{&rm, &pm, nullptr, -1};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    std::string text = "KVTSTART 1 CONFIG " + std::string(reinterpret_cast<const char*>(data), size);
    if (text.size() > static_cast<std::size_t>(KvtFrameReader::maxFrameLength) - 7) {
        return 0;
    }
    text += " KVTEND";
    const std::vector<std::string> words = SplitKvtWords(text.c_str(), text.size());
    // A camera of a real kind would open a device; the kinds are tested against the registry itself.
    if (words.size() > 4 && words[3] == "SetCamera" && words[4] != "None") {
        return 0;
    }
    std::vector<char> frame(text.begin(), text.end());
    frame.push_back('\0');
    fixture.connection.ParseMessage(frame.data(), static_cast<int>(text.size()));
    return 0;
}
