/*
 * Loads the two engine libraries and fills one table of function pointers for each.
 * LoadEngineLibraries picks the folder, then binds Fetchery and Siftery in turn; binding opens the
 * file and looks up each name of the export list. Results are gathered in local tables and copied
 * to the caller only on full success. GetTaskInfo uses a bound table to assemble one task record
 * from four separate getters.
 */
#include "quaverly/engineclient/TEngineBindings.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "quaverly/engineclient/EngineLog.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"

namespace {

// Texts of the start-up message; kept as UTF-8 here and handed on as GBK.
std::string LoadFailure(const std::string& AFile, const char* AReason) {
    return kitholm::Utf8ToGbk("无法加载引擎库 ") + AFile + ": " + (AReason ? AReason : "");
}

std::string MissingExport(const std::string& AFile, const char* AName) {
    return kitholm::Utf8ToGbk("引擎库 ") + AFile + kitholm::Utf8ToGbk(" 缺少导出函数 ") + AName;
}

void* OpenLibrary(const std::string& AFile, std::string& AError) {
    // RTLD_NOW makes a symbol the library cannot resolve fail here, with a reason to show, rather
    // than at some later call.
    void* pHandle = dlopen(kitholm::NativePath(AFile).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr) AError = LoadFailure(AFile, dlerror());
    return pHandle;
}

template <typename T>
bool Lookup(void* AHandle, const std::string& AFile, const char* AName, T*& AFn,
            std::string& AError) {
    // Once one lookup has failed, the rest of the list does nothing, so AError names the first
    // missing export and is not overwritten.
    if (!AError.empty()) return false;
    // dlsym, not dlvsym: both libraries define the names in their version
    // script's anonymous node.
    AFn = reinterpret_cast<T*>(dlsym(AHandle, AName));
    if (AFn == nullptr) AError = MissingExport(AFile, AName);
    return AFn != nullptr;
}

}  // namespace

bool BindFetcheryLibrary(const std::string& AFile, TFetcheryLib& ALib, std::string& AError) {
    AError.clear();
    void* pHandle = OpenLibrary(AFile, AError);
    if (pHandle == nullptr) return false;
    // Filled locally so that a failure halfway through never leaves the caller with a partly bound
    // table.
    TFetcheryLib lib;
// The export list applies this macro to each name: #name gives the text for dlsym, lib.name the
// pointer of matching type that receives the address.
#define QV_BIND(name) Lookup(pHandle, AFile, #name, lib.name, AError);
    QV_FETCHERY_EXPORTS(QV_BIND)
#undef QV_BIND
    if (!AError.empty()) return false;
    ALib = lib;
    return true;
}

bool BindSifteryLibrary(const std::string& AFile, TSifteryLib& ALib, std::string& AError) {
    AError.clear();
    void* pHandle = OpenLibrary(AFile, AError);
    if (pHandle == nullptr) return false;
    TSifteryLib lib;
#define QV_BIND(name) Lookup(pHandle, AFile, #name, lib.name, AError);
    QV_SIFTERY_EXPORTS(QV_BIND)
#undef QV_BIND
    if (!AError.empty()) return false;
    ALib = lib;
    return true;
}

std::string EngineLibraryFolder() {
    // Serves as first choice and as final fallback. When no folder holds the library, the later
    // load error therefore names this path.
    const std::string sBeside = kitholm::ExecutableDirectory() + "lib/";
    if (kitholm::FileExists(sBeside + "libfetchery.so")) return sBeside;
    // The folders the loader searches for the executable's own needs, with
    // $ORIGIN put in: the engines lie where the install's RUNPATH points.
    // (A bare name given to dlopen would be searched from the caller's
    // RUNPATH, which a sanitizer's dlopen in between hides.)
    std::string sFound;
    // A null name yields a handle for the running program itself, whose search path is then
    // queried.
    void* pSelf = dlopen(nullptr, RTLD_NOW);
    // The search path has variable length, so it is read in steps: the first query gives the
    // number of bytes needed, and a buffer of that size is allocated for the rest.
    Dl_serinfo size{};
    if (pSelf != nullptr && dlinfo(pSelf, RTLD_DI_SERINFOSIZE, &size) == 0 &&
        size.dls_size >= sizeof(Dl_serinfo)) {
        std::unique_ptr<void, decltype(&std::free)> pBuffer(std::malloc(size.dls_size), &std::free);
        auto* pInfo = static_cast<Dl_serinfo*>(pBuffer.get());
        // The size query is repeated into the new buffer because RTLD_DI_SERINFO expects dls_size
        // and dls_cnt to be set there already.
        if (pInfo != nullptr && dlinfo(pSelf, RTLD_DI_SERINFOSIZE, pInfo) == 0 &&
            dlinfo(pSelf, RTLD_DI_SERINFO, pInfo) == 0) {
            for (unsigned i = 0; i < pInfo->dls_cnt && sFound.empty(); ++i) {
                const char* szDir = pInfo->dls_serpath[i].dls_name;
                if (szDir == nullptr || *szDir == '\0') continue;
                // Normalising removes the parent steps: "/opt/app/bin/../lib/quaverly" becomes
                // "/opt/app/lib/quaverly", and the slash added below lets the file name be
                // appended directly. Paths are GBK from here on, as the caller expects.
                std::string sDir =
                    kitholm::Utf8ToGbk(std::filesystem::path(szDir).lexically_normal().string());
                if (sDir.back() != '/') sDir += '/';
                if (kitholm::FileExists(sDir + "libfetchery.so")) sFound = sDir;
            }
        }
    }
    if (pSelf != nullptr) dlclose(pSelf);
    return sFound.empty() ? sBeside : sFound;
}

bool LoadEngineLibraries(const std::string& AProgramFolder, TEngineBindings& ABindings,
                         std::string& AError) {
    std::string folder = AProgramFolder;
    if (folder.empty()) {
        folder = EngineLibraryFolder();
    } else {
        folder = kitholm::JoinPath(folder, "lib/");
    }
    // If Siftery fails after Fetchery was bound, ABindings still keeps its former contents.
    TEngineBindings bindings;
    if (!BindFetcheryLibrary(folder + "libfetchery.so", bindings.Fetchery, AError)) return false;
    if (!BindSifteryLibrary(folder + "libsiftery.so", bindings.Siftery, AError)) return false;
    ABindings = bindings;
    return true;
}

int32_t GetTaskInfo(const TFetcheryLib& ALib, int32_t AIndex, uint32_t ASeq, uint32_t AGUISeq,
                    stTaskInfo_t* ATaskInfo, uint32_t /*ASize*/) {
    WriteLog(4, "GetTaskInfo Enter!");
    // ATaskInfo must point to a record and ALib must be bound, as neither is checked. Each getter
    // receives the address and size of its own part only.
    int32_t nResult = ALib.GuiGetTaskBasicProfile(AIndex, ASeq, AGUISeq, &ATaskInfo->stBasicProfile,
                                                  sizeof(ATaskInfo->stBasicProfile));
    if (nResult != 0) return nResult;
    nResult = ALib.GuiGetURLSubtaskProfile(AIndex, ASeq, AGUISeq, &ATaskInfo->stURLSubtaskProfile,
                                           sizeof(ATaskInfo->stURLSubtaskProfile));
    if (nResult != 0) return nResult;
    nResult = ALib.GuiGetTRNSubtaskProfile(AIndex, ASeq, AGUISeq, &ATaskInfo->stTRNSubtaskProfile,
                                           sizeof(ATaskInfo->stTRNSubtaskProfile));
    if (nResult != 0) return nResult;
    return ALib.GuiGetTaskProgressInfo(AIndex, ASeq, AGUISeq, &ATaskInfo->stProgressInfo,
                                       sizeof(ATaskInfo->stProgressInfo));
}
