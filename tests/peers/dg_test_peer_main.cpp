// The DG test peer on its own, for the demo and the download benchmark:
// serves on 127.0.0.1 until killed.
//   dg_test_peer [port] [--file URL PATH] [--mirror URL]...
// (port 0 or none: a free port, printed). --file makes the peer know the file
// at PATH as the one behind URL; every --mirror is named in its URL answers.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CDGTestPeer.h"

int main(int argc, char** argv) {
    int port = 0;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> mirrors;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--file" && i + 2 < argc) {
            files.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (arg == "--mirror" && i + 1 < argc) {
            mirrors.emplace_back(argv[++i]);
        } else if (i == 1 && !arg.empty() && arg[0] != '-') {
            port = std::atoi(arg.c_str());
        } else {
            port = -1;
            break;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s [port] [--file URL PATH] [--mirror URL]...\n", argv[0]);
        return 2;
    }
    dgpeer::BlockStopSignals();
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
    for (const auto& file : files) {
        std::ifstream in(file.second, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "dg_test_peer: cannot read %s\n", file.second.c_str());
            return 1;
        }
        dgpeer::CatalogueEntry entry;
        // One read: a byte at a time took seconds for a benchmark's file.
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        entry.content.resize(size > 0 ? size_t(size) : 0);
        if (size < 0 || !in.read(reinterpret_cast<char*>(entry.content.data()), size)) {
            std::fprintf(stderr, "dg_test_peer: cannot read %s\n", file.second.c_str());
            return 1;
        }
        const size_t slash = file.second.find_last_of('/');
        entry.fileName = slash == std::string::npos ? file.second : file.second.substr(slash + 1);
        entry.dgrid = 1;
        const dgpeer::Bytes url(file.first.begin(), file.first.end());
        peer.AddFile(dgpeer::CDGTestPeer::Sha1(url), entry);
    }
    if (!mirrors.empty()) {
        auto script = peer.GetScript();
        script.queryURLs = mirrors;
        peer.SetScript(script);
    }
    return dgpeer::ServeUntilSignalled(peer, static_cast<uint16_t>(port), "dg_test_peer");
}
