// Linked into every test program so that none of them waits for or writes the production log, and
// none can ever power the machine off: a test that reaches power-off without its own recorder aborts.
#include "foundation/PowerOff.h"
#include "support/TestLog.h"

#include <cstdio>
#include <cstdlib>

namespace {

const bool powerOffGuarded = [] {
    PowerOff::SetPowerOffFunction([](bool) {
        std::fprintf(stderr, "a test reached the system power-off without installing its own recorder\n");
        std::abort();
    });
    return true;
}();

} // namespace
