// Reads arbitrary bytes as a download-task file (".tsk"). Byte 0 bit 0 clear:
// the rest is the file as it stands. Set: bytes 1-2 (times 2) place a patch
// of byte 3's length into an all-zero task record behind a valid version,
// and what follows the patch is the file's tail (the four small values).
// A task that loads must have its texts closed inside their fields, no
// engine handle, and write and read back the same values.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzScratchDir.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"

namespace {

TGUIDGTaskManager& Manager() {
    static TGUIDGTaskManager* manager = [] {
        TDGTaskManagerEnv env;
        env.ProxyPassword = [] { return std::string("configured"); };
        return new TGUIDGTaskManager(fuzzscratch::Dir() + "/tasks", 5, nullptr, env);
    }();
    return *manager;
}

template <size_t N>
void CheckClosed(const char (&AField)[N]) {
    if (strnlen(AField, N) >= N) __builtin_trap();
}

void CheckLoaded(const TGUIDGTask& ATask) {
    const stTaskInfo_t& r = ATask.TaskInfo();
    const stTaskBasicProfile_t& b = r.stBasicProfile;
    CheckClosed(b.sOriginalURL);
    CheckClosed(b.sFinalURL);
    CheckClosed(b.sRefURL);
    CheckClosed(b.sTargetFilePath);
    CheckClosed(b.sTargetFileName);
    for (const stTRNURLItem_t& item : r.stTRNSubtaskProfile.stURLList) CheckClosed(item.sURL);
    CheckClosed(r.stProxyProfile.sProxyUser);
    CheckClosed(r.stProxyProfile.sProxyPassword);
    CheckClosed(r.stProxyProfile.sProxyServer);
    if (b.nTaskID != 0 || b.uiTaskSeq != 0 || b.uiGUITaskID != 0) __builtin_trap();
    if (r.stProxyProfile.nAuthType != 1 && r.stProxyProfile.sProxyPassword[0] != '\0')
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Reused between runs: a 109 KB record per run would cost more than the parse.
    static TGUIDGTask task(&Manager());
    static TGUIDGTask reread(&Manager());
    static std::unique_ptr<stTaskInfo_t> rec(new stTaskInfo_t{});
    const std::string path = fuzzscratch::Dir() + "/in.tsk";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if ((data[0] & 1) == 0) {
        std::fwrite(data + 1, 1, size - 1, f);
    } else if (size >= 4) {
        const size_t at =
            std::min<size_t>(size_t(data[1] | data[2] << 8) * 2, sizeof(stTaskInfo_t));
        const size_t len = std::min<size_t>({size_t(data[3]), size - 4, sizeof(stTaskInfo_t) - at});
        uint8_t* bytes = reinterpret_cast<uint8_t*>(rec.get());
        std::memcpy(bytes + at, data + 4, len);
        std::fwrite("\x03\xB9\x0B", 1, 3, f);
        std::fwrite(bytes, 1, sizeof(stTaskInfo_t), f);
        std::fwrite(data + 4 + len, 1, size - 4 - len, f);
        std::memset(bytes + at, 0, len);
    }
    std::fclose(f);

    if (!task.LoadFromFile(path)) return 0;
    CheckLoaded(task);
    const std::string again = fuzzscratch::Dir() + "/again.tsk";
    if (!task.SaveToFile(again)) __builtin_trap();
    if (!reread.LoadFromFile(again)) __builtin_trap();
    if (std::memcmp(&reread.TaskInfo(), &task.TaskInfo(), sizeof(stTaskInfo_t)) != 0 ||
        reread.FIsUpgradeTask != task.FIsUpgradeTask || reread.FUpgradeMode != task.FUpgradeMode ||
        reread.FStopReason != task.FStopReason || reread.FTaskType != task.FTaskType)
        __builtin_trap();
    return 0;
}
