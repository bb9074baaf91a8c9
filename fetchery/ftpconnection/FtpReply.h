#pragma once
// Reading FTP server replies from the text collected on the command
// connection: when a reply is whole, its code, the passive-mode port and the
// file size. Pure functions over bytes; the text need not be terminated.

#include <cstddef>
#include <cstdint>

// Length of the first whole reply at the start of the text (up to and with
// the CR LF of its final line, the one that begins with the code and a
// space), 0 while it is not whole or the text does not begin with a code.
// The code is stored in *pnCode when given.
size_t FtpReplyLength(const char* p, size_t n, int* pnCode = nullptr);

// True when the text begins with a whole reply.
inline bool FtpReplyComplete(const char* p, size_t n) {
    return FtpReplyLength(p, n) != 0;
}

// Passes over whole end-of-transfer replies (226, or 426 for a transfer the
// client cut short) at the start of the text: where the first other reply
// begins, with its length in *pnRest and its code in *pnCode; null while no
// other whole reply has arrived.
const char* FtpSkipTransferEnd(const char* p, size_t n, size_t* pnRest, int* pnCode);

// The port of a 227 reply, from the last two of the six numbers in its first
// parentheses: "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)". False when
// the reply has no such form or the port would be 0. The address is not
// returned: data connections go to the command connection's host.
bool FtpParsePasvPort(const char* p, size_t n, uint16_t* pusPort);

// The number after the first space of a 213 reply to SIZE. False when there
// is none or it does not fit 64 bits.
bool FtpParseSizeReply(const char* p, size_t n, uint64_t* pullSize);

// True when a command argument can go on a command line: no CR, LF or NUL.
bool FtpArgumentIsSafe(const char* sz);
