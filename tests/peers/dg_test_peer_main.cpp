// The DG test peer on its own, for the demo: serves on 127.0.0.1 until
// killed. Usage: dg_test_peer [port]  (0 or none: a free port, printed).

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "CDGTestPeer.h"

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    dgpeer::CDGTestPeer peer;
    peer.OnReport([](const dgpeer::AppReport& r) {
        if (r.kind == 2) {
            std::printf("uninstall report: id=%s\n", r.clientId.c_str());
        } else {
            std::printf("blacklist report: client=%s key=%s define=%s file=%s url=%s\n",
                        r.clientId.c_str(), r.miKey.c_str(), r.defineId.c_str(),
                        r.fileName.c_str(), r.url.c_str());
        }
        std::fflush(stdout);
    });
    if (peer.Start(static_cast<uint16_t>(port)) != 0) {
        std::perror("dg_test_peer: bind");
        return 1;
    }
    std::printf("%u\n", peer.Port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
