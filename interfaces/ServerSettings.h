// Where the controller's servers listen: address and ports, with the defaults of the robot's network.
#pragma once

#include <string>

struct ServerSettings {
    // All interfaces: the robot's clients are on its network.
    std::string listenAddress = "0.0.0.0";
    int textPort = 3920;
    int textMaxClients = 5;
    int modbusPort = 502;
    // The environment named the Modbus port: it replaces the project's.
    bool modbusPortGiven = false;

    // The defaults, each replaced by its environment variable when that is set and valid:
    // VELNOR_LISTEN_ADDRESS (an IPv4 address), VELNOR_TEXT_PORT and VELNOR_MODBUS_PORT (0 to 65535;
    // 0 lets the system choose, which tests use). An invalid value is logged and the default kept.
    static ServerSettings FromEnvironment();

    // How many Modbus connections the process's descriptor limit leaves room for, beside what the
    // rest of the controller keeps open (files, bus, cameras, the text server's clients); at least 1.
    static int ModbusConnectionBound();
    static constexpr int descriptorsKept = 128;
};
