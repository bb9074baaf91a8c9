// Linked into every test executable but the logger's own: sends the test
// process's engine log (the logger of the code linked into the test, not
// that of a loaded library) to a folder of its own instead of its default
// place beside the executable, in the build tree.

#include <gtest/gtest.h>

#include "log/CLogger.h"
#include "support/TempDir.h"

namespace {

class CTestLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (m_dir.ok()) CLogger::Instance()->SetLogFile((m_dir / "debug.log").c_str(), 3);
    }
    // The writer stops before the folder goes; later lines find no folder.
    void TearDown() override { CLogger::Instance()->Stop(); }

private:
    qvtest::TempDir m_dir;
};

::testing::Environment* const g_pEnvironment =
    ::testing::AddGlobalTestEnvironment(new CTestLogEnvironment);

}  // namespace
