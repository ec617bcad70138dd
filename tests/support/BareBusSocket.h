// A bare datagram socket in place of the virtual bus hub: the test reads the controller's frames itself.
#pragma once

#include <string>

namespace TestSupport {

// Bound at the endpoint ("unix:@name" or "unix:/path"); -1 where it cannot be. The caller closes it.
// A frame the controller has sent is in its queue when the controller's send returns.
int BareBusSocket(const std::string& endpoint);

} // namespace TestSupport
