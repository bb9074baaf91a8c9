#pragma once
// Port helpers for fixtures that run servers on 127.0.0.1.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace qvtest {

// Returns a port that was free on 127.0.0.1 a moment ago (bound to port 0, read back, closed), or
// 0. Another process may take it before the caller binds it: callers that hand it to a child
// process check with ProcessListensOn() and retry on a fresh port.
uint16_t FreeLoopbackPort();

// The same for a UDP port on 127.0.0.1.
uint16_t FreeLoopbackUdpPort();

// Sends nCount one-byte datagrams to 127.0.0.1:nPort as fast as it can, from a socket of its own
// (another port than any server's). Returns how many the system took.
size_t SendUdpBurst(uint16_t nPort, size_t nCount);

// True when process nPid holds a listening TCP socket on 127.0.0.1:nPort or 0.0.0.0:nPort.
// Reads /proc, so it tells our child's listener from anybody else's on the same port.
bool ProcessListensOn(pid_t nPid, uint16_t nPort);

}  // namespace qvtest
