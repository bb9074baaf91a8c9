#pragma once
// Silences the engine log for a fuzz run: the parsers log every refusal, and a
// log file beside the fuzzer would grow and rotate without end. To see what a
// single input does, set QV_FUZZ_LOG to a file: every line then goes there.

#include <cstdlib>

#include "log/CLogger.h"

class CLoggerTestAccess {
public:
    static void Silence() { CLogger::Instance()->m_nLevelMask.store(0); }
};

namespace fuzzlog {
inline void Silence() {
    if (const char* szFile = std::getenv("QV_FUZZ_LOG")) {
        CLogger::Instance()->SetLogFile(szFile, 7);
        CLogger::Instance()->Stop();  // written at once, so a crash loses nothing
        return;
    }
    CLoggerTestAccess::Silence();
}
}  // namespace fuzzlog
