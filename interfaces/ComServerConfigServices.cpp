// The "CONFIG" requests of a text connection for the Modbus server and the cloud connection.
#include "interfaces/ComServer.h"

bool ComServer::ConfigServices(const char* /*frame*/, const std::vector<std::string>& /*words*/)
{
    return false;
}
