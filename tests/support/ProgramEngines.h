#pragma once
// The engines of the run layout (QV_PROGRAM_DIR), loaded once per test
// process as the program loads them.

#include <string>

#include <gtest/gtest.h>

#include "quaverly/engineclient/TEngineBindings.h"

namespace qvtest {

inline const TEngineBindings& Engines() {
    static TEngineBindings engines;
    static bool loaded = [] {
        std::string error;
        bool ok = LoadEngineLibraries(QV_PROGRAM_DIR, engines, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }();
    (void)loaded;
    return engines;
}

}  // namespace qvtest
