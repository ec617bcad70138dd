// Where the servers listen: the defaults, and the environment's address and ports, refused when invalid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "interfaces/ServerSettings.h"
#include "support/LogCapture.h"

namespace {

// A null address or port leaves that variable unset, which is different from setting it to an
// empty text. The flag tells whether a log text containing "Servers: " is expected.
struct EnvCase {
    const char* address;
    const char* textPort;
    std::string wantAddress;
    int wantTextPort;
    bool logged;
};

class FromEnvironment : public ::testing::TestWithParam<EnvCase> {
protected:
    // The environment belongs to the whole process, so a value left behind would reach the next
    // case, whose null pointer means unset.
    ~FromEnvironment() override
    {
        ::unsetenv("VELNOR_LISTEN_ADDRESS");
        ::unsetenv("VELNOR_TEXT_PORT");
    }
};

TEST_P(FromEnvironment, ValidValuesReplaceTheDefaultsAndInvalidOnesAreLogged)
{
    const EnvCase& c = GetParam();
    if (c.address != nullptr) {
        ::setenv("VELNOR_LISTEN_ADDRESS", c.address, 1);
    }
    if (c.textPort != nullptr) {
        ::setenv("VELNOR_TEXT_PORT", c.textPort, 1);
    }
    // Capturing starts before the environment is read, otherwise the message about a refused value
    // would be missed.
    TestSupport::LogCapture log;
    const ServerSettings s = ServerSettings::FromEnvironment();
    EXPECT_EQ(s.listenAddress, c.wantAddress);
    EXPECT_EQ(s.textPort, c.wantTextPort);
    EXPECT_EQ(s.textMaxClients, 5);
    EXPECT_EQ(s.modbusPort, 502);
    EXPECT_EQ(log.ContainsPart("Servers: "), c.logged);
}

// Port 0 is accepted; 65536 is one above the highest port and -1 lies below the range. "3920x"
// shows that trailing characters refuse the whole value instead of being cut off.
INSTANTIATE_TEST_SUITE_P(
    ServerSettings, FromEnvironment,
    ::testing::Values(EnvCase{nullptr, nullptr, "0.0.0.0", 3920, false},
                      EnvCase{"127.0.0.1", "0", "127.0.0.1", 0, false},
                      EnvCase{"10.1.2.3", "40001", "10.1.2.3", 40001, false},
                      EnvCase{"localhost", "3920x", "0.0.0.0", 3920, true},
                      EnvCase{nullptr, "65536", "0.0.0.0", 3920, true},
                      EnvCase{nullptr, "-1", "0.0.0.0", 3920, true}));

} // namespace
