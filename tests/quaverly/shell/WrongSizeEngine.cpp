// A stand-in engine library, built once in place of Fetchery and once in place
// of Siftery, whose QV_WRONG_VERIFY record has another size than the program's:
// that check fails, every other passes. It keeps the order of the service
// calls it received (StandInCalls) for the test to read.

#include <cstdint>
#include <cstring>
#include <string>

#include "quaverly/engineclient/EngineExportList.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string g_Calls;
void Record(const char* AName) {
    g_Calls += AName;
    g_Calls += ' ';
}
}  // namespace

QV_EXPORT const char* StandInCalls() {
    return g_Calls.c_str();
}

// Exports written out below get other names in the plain stub list.
#define GuiInitService GuiInitService_stub
#define GuiCleanupService GuiCleanupService_stub
#define NeedLog2File NeedLog2File_stub
#define Log2File Log2File_stub
#define VerifyServiceProviderCfg VerifyServiceProviderCfg_stub
#define VerifyTaskBasicProfile VerifyTaskBasicProfile_stub
#define VerifyURLSubtaskProfile VerifyURLSubtaskProfile_stub
#define VerifyTRNSubtaskProfile VerifyTRNSubtaskProfile_stub
#define VerifyTaskProgressInfo VerifyTaskProgressInfo_stub
#define VerifyProxyProfileInfo VerifyProxyProfileInfo_stub
#define VerifyUpgradeInfo VerifyUpgradeInfo_stub
#define VerifyDirectSubtaskProfile VerifyDirectSubtaskProfile_stub
#define VerifyDynamicNodeConfigInfo VerifyDynamicNodeConfigInfo_stub
#define VerifyRuntimeNodeInfo VerifyRuntimeNodeInfo_stub
// Never called by the start-up check: present only so that binding succeeds.
#define QV_STUB(name)                \
    QV_EXPORT int name() {           \
        Record(#name);               \
        return -1;                   \
    }
#ifdef QV_STANDIN_FETCHERY
QV_FETCHERY_EXPORTS(QV_STUB)
#else
QV_SIFTERY_EXPORTS(QV_STUB)
#endif
#undef GuiInitService
#undef GuiCleanupService
#undef NeedLog2File
#undef Log2File
#undef VerifyServiceProviderCfg
#undef VerifyTaskBasicProfile
#undef VerifyURLSubtaskProfile
#undef VerifyTRNSubtaskProfile
#undef VerifyTaskProgressInfo
#undef VerifyProxyProfileInfo
#undef VerifyUpgradeInfo
#undef VerifyDirectSubtaskProfile
#undef VerifyDynamicNodeConfigInfo
#undef VerifyRuntimeNodeInfo

#define QV_VERIFY(name)                                                    \
    QV_EXPORT int32_t name(uint32_t) {                                     \
        Record(#name);                                                     \
        return std::strcmp(#name, QV_WRONG_VERIFY) == 0 ? -1 : 0;          \
    }
QV_VERIFY(VerifyServiceProviderCfg)
QV_VERIFY(VerifyTaskBasicProfile)
QV_VERIFY(VerifyTaskProgressInfo)
QV_VERIFY(VerifyProxyProfileInfo)

#ifdef QV_STANDIN_FETCHERY
QV_VERIFY(VerifyURLSubtaskProfile)
QV_VERIFY(VerifyTRNSubtaskProfile)
QV_VERIFY(VerifyUpgradeInfo)
QV_EXPORT int32_t GuiInitService() {
    Record("GuiInitService");
    return 0;
}
QV_EXPORT int32_t GuiCleanupService() {
    Record("GuiCleanupService");
    return 0;
}
QV_EXPORT int32_t NeedLog2File(int32_t) {
    return 0;
}
QV_EXPORT int32_t Log2File(int32_t, const char*) {
    return 0;
}
#else
QV_VERIFY(VerifyDirectSubtaskProfile)
QV_VERIFY(VerifyDynamicNodeConfigInfo)
QV_VERIFY(VerifyRuntimeNodeInfo)
QV_EXPORT void GuiInitService() {
    Record("GuiInitService");
}
QV_EXPORT void GuiCleanupService() {
    Record("GuiCleanupService");
}
#endif
