// A stand-in library that exports some of Fetchery's names with answers of
// its own, and a C++ name that Fetchery uses internally. Loaded beside the real
// library, it shows that each is called for its own names only.

#include <cstdint>

#define TWIN_API extern "C" __attribute__((visibility("default")))

enum { kTwinAnswer = 4242 };

TWIN_API int32_t GuiInitService(void) {
    return kTwinAnswer;
}
TWIN_API int32_t VerifyServiceProviderCfg(uint32_t) {
    return kTwinAnswer;
}
TWIN_API int32_t VerifyEventOutputInfo(uint32_t) {
    return kTwinAnswer;
}
TWIN_API int32_t GuiStartService(const void*, uint32_t) {
    return kTwinAnswer;
}
TWIN_API int32_t GuiStopService(void) {
    return kTwinAnswer;
}
TWIN_API int32_t GuiCleanupService(void) {
    return kTwinAnswer;
}
TWIN_API int32_t GuiResponse(void*, uint32_t, int32_t) {
    return kTwinAnswer;
}

// Same mangled name as the engine's log writer: were the engine to bind to it,
// its first log line would crash.
class __attribute__((visibility("default"))) CLogger {
public:
    static CLogger* Instance();
};
CLogger* CLogger::Instance() {
    return nullptr;
}
