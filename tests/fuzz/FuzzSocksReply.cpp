// Replies of a SOCKS proxy as the client handshake reads them: byte 0 picks
// SOCKS4 or SOCKS5, the credentials offer and the target; byte 1 caps how many
// bytes each read delivers; the rest is what the proxy sends, step after step.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <ace/Message_Block.h>

#include "FuzzQuietLog.h"
#include "connection/SocksWire.h"

using kitholm::CSocksHandshake;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    static CSocksHandshake hs;
    if (!hs.Create()) __builtin_trap();
    const uint8_t ucMode = data[0];
    const size_t nCap = (data[1] % 32) + 1;
    // SOCKS4 resolves names here: only an address, so the fuzzer never asks a resolver.
    const char* szHost = (ucMode & 5) == 4 ? "music.example" : "10.0.0.5";
    CSocksHandshake::EVerdict e = (ucMode & 1) != 0
                                      ? hs.BeginSocks4(szHost, 8080)
                                      : hs.BeginSocks5(szHost, 21, (ucMode & 2) != 0, "user", "");
    if (e != CSocksHandshake::SEND_REQUEST) __builtin_trap();
    size_t nPos = 2;
    size_t nWant = hs.BeginReply();
    int nSteps = 0;
    while (nPos < size) {
        if (nWant == 0 || nWant > hs.RecvBlock()->space()) __builtin_trap();
        size_t n = std::min(std::min(nWant, nCap), size - nPos);
        hs.RecvBlock()->copy(reinterpret_cast<const char*>(data + nPos), n);
        nPos += n;
        e = hs.OnReplyBytes(n);
        if (e == CSocksHandshake::READ_MORE) {
            nWant = hs.ReplyBytesLeft();
            continue;
        }
        if (e != CSocksHandshake::SEND_REQUEST) break;
        // A handshake has at most three replies before the CONNECT answer.
        if (++nSteps > 3 || hs.SendBlock()->length() == 0) __builtin_trap();
        nWant = hs.BeginReply();
    }
    return 0;
}
