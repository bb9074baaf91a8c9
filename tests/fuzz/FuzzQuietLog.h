#pragma once
// Silences the engine log for a fuzz run: the parsers log every refusal, and a
// log file beside the fuzzer would grow and rotate without end.

#include "log/CLogger.h"

class CLoggerTestAccess {
public:
    static void Silence() { CLogger::Instance()->m_nLevelMask.store(0); }
};

namespace fuzzlog {
inline void Silence() {
    CLoggerTestAccess::Silence();
}
}  // namespace fuzzlog
