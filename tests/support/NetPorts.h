#pragma once

#include "core/UniqueFd.h"

#include <chrono>
#include <cstdint>

namespace ravix::test {

// A port on 127.0.0.1 that was free a moment ago: bound to port 0, read back, released.
// Another process may take it before the caller binds it, so servers started on it
// retry with a new port when they fail to come up.
std::uint16_t FreeTcpPort();
std::uint16_t FreeUdpPort();

// A blocking TCP connection to 127.0.0.1:port; an invalid descriptor when refused.
TUniqueFd ConnectTcp(std::uint16_t port);

// Tries to connect to 127.0.0.1:port until a connection is accepted or `timeout` passes.
bool WaitForTcpPort(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace ravix::test
