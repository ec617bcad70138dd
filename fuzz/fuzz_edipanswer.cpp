// Send-buffer answers of the eDIP touch panel on arbitrary bytes: reading never leaves the answer,
// jog values are only -100, 0 or 100 on the joints the robot has, and requests are known ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "foundation/LogSingleton.h"
#include "fuzz/FuzzKit.h"
#include "interfaces/DisplayEDIP.h"

namespace {

// The bar events print a line each.
void Quiet()
{
    FuzzKit::QuietLogAndOutput();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Quiet();
    if (size == 0)
        return 0;
    static const std::set<int> codes = {0, 2, 3, 4, 10, 11, 13, 33};
    static FuzzKit::InstantClock clock;
    DisplayEDIP edip(clock);
    edip.robotJoints = data[0] % 7;
    // Exact size on the heap, so a read past the answer is caught.
    std::vector<unsigned char> answer(data + 1, data + size);
    edip.HandleAnswer(answer.data(), answer.size());
    for (int j = 0; j < DisplayEDIP::jointsShown; ++j) {
        const float v = edip.jogValues[j];
        if (v != 0.0f && (j >= edip.robotJoints || (v != 100.0f && v != -100.0f)))
            std::abort();
    }
    if (edip.requests.Size() > OperatorCommandQueue::capacity || edip.override < 0 || edip.override > 255)
        std::abort();
    for (int code = edip.GetCommand(); code != 0; code = edip.GetCommand()) {
        if (codes.count(code) == 0)
            std::abort();
    }
    if (edip.activeJoint < 0 || (edip.activeJoint > 0 && edip.activeJoint >= edip.robotJoints))
        std::abort();
    return 0;
}
