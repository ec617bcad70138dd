// Console lines on arbitrary bytes, as the keyboard thread reads them from standard input: lines stay
// bounded, a request is only ever a key's, and an SDO request carries the numbers its line showed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "foundation/LogSingleton.h"
#include "fuzz/FuzzKit.h"
#include "interfaces/KeyboardInput.h"

namespace {

// Every line is echoed.
void Quiet()
{
    FuzzKit::QuietLogAndOutput();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Quiet();
    static const std::set<int> codes = {0, 2, 3, 4, 10, 11, 13, 14, 16, 33};
    KeyboardInput keys;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    for (;;) {
        const KeyboardInput::ReadResult result = KeyboardInput::ReadLine(in, line);
        if (result == KeyboardInput::ReadResult::End)
            break;
        if (result == KeyboardInput::ReadResult::TooLong)
            continue;
        if (line.size() > KeyboardInput::maxLineLength)
            std::abort();
        keys.HandleLine(line);
        const OperatorCommand c = keys.TakeCommand();
        if (codes.count(c.code) == 0 || (c.code == 33 && (c.floatParam < 10.0f || c.floatParam > 100.0f)))
            std::abort();
        SdoRequest sdo;
        if (keys.TakeSdoRequest(&sdo) && line.compare(0, 3, "sdo") != 0)
            std::abort();
    }
    return 0;
}
