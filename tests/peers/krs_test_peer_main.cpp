// The metadata-server test peer on its own, for the demo: serves a content
// fixture on 127.0.0.1 until killed. Usage: krs_test_peer <fixture> [port]
// (0 or none: a free port, printed).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CKRSTestPeer.h"

int main(int argc, char** argv) {
    const int port = argc > 2 ? std::atoi(argv[2]) : 0;
    if (argc < 2 || port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s <fixture> [port]\n", argv[0]);
        return 2;
    }
    krspeer::Content content;
    std::string error;
    if (!krspeer::LoadContent(argv[1], &content, &error)) {
        std::fprintf(stderr, "krs_test_peer: %s\n", error.c_str());
        return 1;
    }
    dgpeer::BlockStopSignals();
    krspeer::CKRSTestPeer peer;
    peer.SetContent(content);
    return dgpeer::ServeUntilSignalled(peer, static_cast<uint16_t>(port), "krs_test_peer");
}
