// Linked into every test executable: the process runs on a home of its own,
// a temporary folder removed when it ends, so that nothing a test does (the
// default music folder "Quaverly乐库" in the home, desktop entries, the
// caches and settings of Qt, GStreamer and fontconfig) lands in the home of
// the user who runs the suite. Set before main(), so every thread, library
// and child process started by a test sees it. GStreamer's plugin registry
// is shared by the suite's processes (QV_TEST_CACHE_DIR, in the build tree):
// made afresh in every process it would cost each a scan of every plugin.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class CPrivateHome {
public:
    CPrivateHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvhome.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        m_path = tmpl;
        ::setenv("HOME", m_path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_path + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_path + "/.local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_path + "/.local/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_path + "/.cache").c_str(), 1);
#ifdef QV_TEST_CACHE_DIR
        std::error_code ec;
        std::filesystem::create_directories(QV_TEST_CACHE_DIR, ec);
        ::setenv("GST_REGISTRY", QV_TEST_CACHE_DIR "/gstreamer-registry.bin", 0);
#endif
    }
    // A thread of a library may still write its last bytes while the folder
    // goes: removal is repeated until it is gone.
    ~CPrivateHome() {
        if (m_path.empty()) return;
        for (int i = 0; i < 100; ++i) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
            if (!std::filesystem::exists(m_path, ec)) return;
            ::usleep(1000);
        }
    }

private:
    std::string m_path;
};

CPrivateHome g_home;

}  // namespace
