#pragma once
// Keys and signatures made by Debian's minisign, for the upgrade check.

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/CChildProcess.h"
#include "support/TestTiming.h"

namespace qvtest {

// Runs minisign with the arguments to its end; true when it exited with 0.
inline bool RunMinisign(const std::vector<std::string>& AArgs, const std::string& ALog) {
    std::vector<std::string> argv{"/usr/bin/minisign"};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    CChildProcess child;
    std::string sError;
    if (!child.Spawn(argv, ALog, &sError)) return false;
    if (!WaitUntil([&] { return !child.IsRunning(); })) return false;
    return WIFEXITED(child.WaitStatus()) && WEXITSTATUS(child.WaitStatus()) == 0;
}

inline std::string SlurpFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A key pair without a password in AFolder as "<AName>.pub" / "<AName>.key";
// answers the public key's base64 line (the configuration's form).
inline std::string MakeMinisignKeys(const std::string& AFolder, const std::string& AName) {
    const std::string sPub = AFolder + "/" + AName + ".pub";
    if (!RunMinisign({"-G", "-W", "-f", "-p", sPub, "-s", AFolder + "/" + AName + ".key"},
                     AFolder + "/minisign.log"))
        return {};
    std::string sText = SlurpFile(sPub);
    size_t nLine = sText.find('\n');
    if (nLine == std::string::npos) return {};
    std::string sKey = sText.substr(nLine + 1);
    while (!sKey.empty() && (sKey.back() == '\n' || sKey.back() == '\r')) sKey.pop_back();
    return sKey;
}

// Signs AFile into ASigFile with the named key; answers the signature text.
inline std::string MinisignSign(const std::string& AFolder, const std::string& AName,
                                const std::string& AFile, const std::string& ASigFile,
                                bool ALegacy) {
    std::vector<std::string> args{"-S",     "-s",  AFolder + "/" + AName + ".key",
                                  "-m",     AFile, "-x",
                                  ASigFile, "-t",  "quaverly upgrade"};
    if (ALegacy) args.insert(args.begin() + 1, "-l");
    if (!RunMinisign(args, AFolder + "/minisign.log")) return {};
    return SlurpFile(ASigFile);
}

}  // namespace qvtest
