// The unified file of a store in unified mode: every save appends a record
// (valid flag, length, payload), the item's previous record is then flagged
// invalid in place, and the file is rewritten without invalid records once
// they pass 30 percent.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIStoreFile.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "platform/PlatformFile.h"

namespace {

constexpr uint8_t kValid = 0x09;
constexpr uint8_t kInvalid = 0x08;
constexpr int64_t kMaxPosition = INT32_MAX;

// The payload of the record at APos: [AStart, AStart + ALength) of AData.
void RecordPayload(const std::string& AData, int32_t APos, size_t& AStart, size_t& ALength) {
    TMIReader reader(AData.data() + APos, AData.size() - static_cast<size_t>(APos));
    reader.ReadBoolean();
    int32_t length = reader.ReadInteger();
    if (length < 1 || static_cast<size_t>(length) > reader.Remaining())
        throw EMIFormatError("Record length out of range");
    AStart = static_cast<size_t>(APos) + reader.Position();
    ALength = static_cast<size_t>(length);
}

struct TKeyHash {
    size_t operator()(const TMIKey& AKey) const {
        size_t h;
        std::memcpy(&h, AKey.data(), sizeof(h));  // a digest: any 8 bytes spread well
        return h;
    }
};

// The key of an item record; false when the record is too damaged to say.
bool RecordKey(const char* AData, size_t ALength, TMIKey& AKey) {
    try {
        TMIReader reader(AData, ALength);
        if (reader.ReadInteger() >= 2) reader.ReadDateTime();
        reader.ReadBytes(AKey.data(), AKey.size());
        return true;
    } catch (const EMIFormatError&) {
        return false;
    }
}

// Flags the record at APos invalid when it is a valid record of the file;
// a position that finds no valid flag is left alone, so nothing but a flag
// is ever overwritten and no record is counted twice.
bool MarkInvalid(TMIStoreFile& AFile, int64_t APos) {
    if (APos < 0 || APos >= AFile.Size()) return false;
    uint8_t flag = 0;
    AFile.ReadAt(APos, &flag, 1);
    if (flag != kValid) return false;
    AFile.WriteAt(APos, &kInvalid, 1);
    return true;
}

// Two valid records of one key: a save that stopped between its append and
// the flag of the old record. The later one is current; the earlier ones are
// marked true.
std::vector<bool> SupersededRecords(const std::string& AData,
                                    const std::vector<int32_t>& APositions) {
    std::unordered_map<TMIKey, size_t, TKeyHash> lastOfKey;
    lastOfKey.reserve(APositions.size());
    std::vector<bool> superseded(APositions.size(), false);
    for (size_t i = 0; i < APositions.size(); ++i) {
        size_t start = 0, length = 0;
        TMIKey key{};
        RecordPayload(AData, APositions[i], start, length);
        if (!RecordKey(AData.data() + start, length, key)) continue;
        auto [it, fresh] = lastOfKey.emplace(key, i);
        if (!fresh) {
            superseded[it->second] = true;
            it->second = i;
        }
    }
    return superseded;
}

// Flags the superseded records invalid and drops them from APositions, and
// cuts a damaged tail off at AEnd.
void RepairUnifiedIOFile(const std::string& APath, TMetaInfoDefine* ADefine,
                         std::vector<int32_t>& APositions, const std::vector<bool>& ASuperseded,
                         bool ADamagedTail, int64_t AEnd) {
    TMIStoreFile file;
    file.Open(APath, O_RDWR);
    std::vector<int32_t> kept;
    for (size_t i = 0; i < APositions.size(); ++i) {
        if (!ASuperseded[i]) {
            kept.push_back(APositions[i]);
        } else if (MarkInvalid(file, APositions[i])) {
            ++ADefine->InvalidMICount;
        }
    }
    APositions.swap(kept);
    // Saves append at the end of the file: behind damage the scan
    // would never find them again.
    if (ADamagedTail) {
        WriteLogFmt(1,
                    "unified IO file %s is damaged from position %d, it is cut there "
                    "<TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                    APath.c_str(), static_cast<int32_t>(AEnd));
        file.Truncate(AEnd);
    }
}

}  // namespace

std::string TMetaInfoManager::GetUnifiedIOFileName(TMetaInfoDefine* ADefine) {
    return CombinePath(WorkDir, ADefine->DefineID) + ".umfd";
}

int64_t TMetaInfoManager::GetMIIOPositionInfo(TMIReader& AReader, int64_t AFileSize,
                                              int32_t& AInvalidCount,
                                              std::vector<int32_t>& APositions) {
    AInvalidCount = 0;
    int64_t end = 0;
    try {
        while (static_cast<int64_t>(AReader.Position()) < AFileSize) {
            int64_t start = static_cast<int64_t>(AReader.Position());
            if (start > kMaxPosition) throw EMIFormatError("File too large");
            bool valid = AReader.ReadBoolean();
            int32_t length = AReader.ReadInteger();
            if (length < 1) {
                WriteLogFmt(1,
                            "vMIDataLen is %d, current position is %d "
                            "<TMetaInfo.GetMIIOPositionInfo>",
                            length, static_cast<int32_t>(AReader.Position()));
                break;
            }
            // A record cut short is no record: it is not listed.
            if (static_cast<size_t>(length) > AReader.Remaining())
                throw EMIFormatError("Record cut short at position " + std::to_string(start));
            AReader.Skip(static_cast<size_t>(length));
            if (valid)
                APositions.push_back(static_cast<int32_t>(start));
            else
                ++AInvalidCount;
            end = static_cast<int64_t>(AReader.Position());
        }
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TMetaInfo.GetMIIOPositionInfo>", e.what());
    }
    return end;
}

void TMetaInfoManager::ReadAllMetaInfoFromUnidiedIOFile(TMetaInfoDefine* ADefine) {
    std::string path = GetUnifiedIOFileName(ADefine);
    WriteLogFmt(2,
                "Try to load all meta info stored in unified IO file %s, MetaInfoDefine(%s) "
                "<TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                path.c_str(), ADefine->DefineID.c_str());
    if (!kitholm::FileExists(path)) {
        WriteLogFmt(2,
                    "MetaInfoDefine(%s) unified IO file %s does not exists "
                    "<TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                    ADefine->DefineID.c_str(), path.c_str());
        return;
    }
    PendingSaves = std::make_unique<std::vector<std::string>>();
    try {
        std::string data;
        {
            TMIStoreFile file;
            file.Open(path, O_RDONLY);
            data = file.ReadAll();
        }
        std::vector<int32_t> positions;
        int32_t invalid = 0;
        TMIReader scan(data.data(), data.size());
        int64_t end =
            GetMIIOPositionInfo(scan, static_cast<int64_t>(data.size()), invalid, positions);
        ADefine->InvalidMICount = invalid;
        const std::vector<bool> superseded = SupersededRecords(data, positions);
        // A file beyond what positions can name is not damaged, only too large.
        bool damagedTail = end < static_cast<int64_t>(data.size()) &&
                           static_cast<int64_t>(data.size()) <= kMaxPosition;
        bool anySuperseded = false;
        for (bool s : superseded) anySuperseded = anySuperseded || s;
        if (anySuperseded || damagedTail)
            RepairUnifiedIOFile(path, ADefine, positions, superseded, damagedTail, end);

        int32_t n = static_cast<int32_t>(positions.size());
        NotifyLoadProgress(ADefine, n, 0);
        int32_t lastPercent = 0;
        for (int32_t i = 0; i < n; ++i) {
            LoadUnifiedIORecord(ADefine, data, positions[static_cast<size_t>(i)]);
            int32_t percent = RoundHalfEven((i + 1) * 100.0 / n);
            if (percent != lastPercent) {
                lastPercent = percent;
                NotifyLoadProgress(ADefine, n, static_cast<uint16_t>(percent));
            }
        }
        NotifyLoadProgress(ADefine, n, 100);
        WriteLogFmt(2,
                    "Loaded %d meta info from unified IO file, InvalidMICount %d "
                    "<TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                    n, ADefine->InvalidMICount);
        Loading = false;
        std::unique_ptr<std::vector<std::string>> pending = std::move(PendingSaves);
        for (const std::string& key : *pending)
            if (TMetaInfo* item = GetMetaInfoByMIKeyText(key)) item->SaveToFile();
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                    e.what());
    }
    PendingSaves.reset();
}

void TMetaInfoManager::LoadUnifiedIORecord(TMetaInfoDefine* ADefine, const std::string& AData,
                                           int32_t APos) {
    TMetaInfo* item = ADefine->CreateMetaInfo();
    if (!item) return;
    // Each record has its length: a damaged one costs only itself.
    try {
        size_t start = 0, length = 0;
        RecordPayload(AData, APos, start, length);
        TMIReader reader(AData.data() + start, length);
        if (!item->LoadFromReader(reader))
            WriteLogFmt(1,
                        "read data from stream failed,vPMIPosition = %d "
                        "<TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                        APos);
        if (!item->LoadAttachedFilesFromReader(reader))
            WriteLogFmt(1,
                        "read attahced file info from stream failed,vPMIPosition = %d "
                        "<TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                        APos);
        // Callers name items by this text, as for items of per-item files.
        item->MIKeyText = item->GetMIKeyText();
        item->UnifiedIOPosition = APos;
        item->AfterLoad();
        if ((DropIncomplete && !item->IsMandatoryDownloadFinished()) ||
            !RegisterLoadedMetaInfo(item)) {
            item->HasMIKey = false;
            delete item;
        }
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TMetaInfoManager.ReadAllMetaInfoFromUnidiedIOFile>",
                    e.what());
        item->HasMIKey = false;
        delete item;
    }
}

bool TMetaInfoManager::SaveMIToUnifiedIOFile(TMetaInfo* AItem, bool ATemporary) {
    if (Loading && PendingSaves) {
        PendingSaves->push_back(AItem->GetMIKeyText());
        return true;
    }
    TMetaInfoDefine* define = AItem->Define;
    std::string path = GetUnifiedIOFileName(define) + (ATemporary ? ".tmp" : "");
    bool ok = false;
    {
        TMIStoreFile file;
        int64_t p = -1;
        try {
            const bool bNewFile = !kitholm::PathExists(path);
            // The rewrite's temporary was made afresh before its first record.
            file.Open(path, ATemporary ? O_RDWR | O_NOFOLLOW : O_RDWR | O_CREAT);
            TMIWriter& payload = UnifiedIOBuffer;
            payload.Clear();
            AItem->SaveToWriter(payload);
            AItem->SaveAttachedFilesToWriter(payload);
            TMIWriter head;
            head.WriteBoolean(true);
            head.WriteInteger(static_cast<int32_t>(payload.Data().size()));
            p = file.Size();
            if (p + static_cast<int64_t>(head.Data().size() + payload.Data().size()) > kMaxPosition)
                throw EMIStoreIOError("Unified IO file " + path + " is full");
            try {
                file.WriteAt(p, head.Data().data(), head.Data().size());
                file.WriteAt(p + static_cast<int64_t>(head.Data().size()), payload.Data().data(),
                             payload.Data().size());
            } catch (...) {
                // No half record at the end, where the scan would stop.
                try {
                    file.Truncate(p);
                } catch (...) {
                }
                throw;
            }
            // A record counts as saved once it is on the medium (a new file's
            // name with it). It is current before the old one is flagged: a
            // failure in between leaves two valid records, and the load takes
            // the later. A rewrite syncs its file once, at the end.
            if (!ATemporary && (!DeferNewRecordSync || AItem->UnifiedIOPosition >= 0)) {
                file.Sync();
                if (bNewFile) kitholm::SyncFolderOf(path);
            }
            if (!ATemporary) {
                if (AItem->UnifiedIOPosition >= 0 && MarkInvalid(file, AItem->UnifiedIOPosition))
                    ++define->InvalidMICount;
            }
            AItem->UnifiedIOPosition = static_cast<int32_t>(p);
            ok = true;
        } catch (const std::exception& e) {
            WriteLogFmt(1, "Exception: %s <TMetaInfoManager.SaveMIToUnifiedIOFile>", e.what());
        }
    }
    if (!ATemporary) OptimizeUnifiedIOFile();
    return ok;
}

void TMetaInfoManager::DestroyMIFromUnifiedIOFile(TMetaInfo* AItem) {
    if (Loading || AItem->UnifiedIOPosition < 0) return;
    std::string path = GetUnifiedIOFileName(AItem->Define);
    if (!kitholm::FileExists(path)) return;
    try {
        TMIStoreFile file;
        file.Open(path, O_RDWR);
        if (MarkInvalid(file, AItem->UnifiedIOPosition)) ++AItem->Define->InvalidMICount;
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TMetaInfoManager.DestroyMIFromUnifiedIOFile>", e.what());
    }
}

void TMetaInfoManager::OptimizeUnifiedIOFile() {
    WriteLog(2, "Try to OptimizeUnifiedIOFile <TMetaInfoManager.OptimizeUnifiedIOFile>");
    for (const auto& define : MetaInfoDefines) {
        uint32_t invalid = static_cast<uint32_t>(define->InvalidMICount);
        uint32_t total = invalid + static_cast<uint32_t>(define->ValidMICount);
        int32_t percent = total == 0 ? 0 : RoundHalfEven(double(invalid) * 100.0 / total);
        WriteLogFmt(2,
                    "MetaInfoDefine(%s) UnifiedIOFileInvalidMICount=%d,ValidMICount=%d,"
                    "vFragPercent=%d <TMetaInfoManager.OptimizeUnifiedIOFile>",
                    define->DefineID.c_str(), define->InvalidMICount, define->ValidMICount,
                    percent);
        if (define->ValidMICount > 0 && percent > 30) RewriteUnifiedIOFile(define.get());
    }
}

void TMetaInfoManager::RewriteUnifiedIOFile(TMetaInfoDefine* ADefine) {
    std::string path = GetUnifiedIOFileName(ADefine);
    std::string temporary = path + ".tmp";
    const int fd = kitholm::CreateFreshFile(temporary, O_WRONLY);
    if (fd >= 0) ::close(fd);
    // Positions move to the new file only once it has replaced the old one.
    std::vector<std::pair<TMetaInfo*, int32_t>> before;
    bool ok = fd >= 0;
    for (TMetaInfoListItem* node = MetaInfoList.Head; node && ok; node = node->Next) {
        if (node->Item->Define != ADefine) continue;
        before.emplace_back(node->Item, node->Item->UnifiedIOPosition);
        ok = SaveMIToUnifiedIOFile(node->Item, true);
    }
    if (ok) {
        try {
            TMIStoreFile file;
            file.Open(temporary, O_RDWR);
            file.Sync();
        } catch (const std::exception& e) {
            WriteLogFmt(1, "Exception: %s <TMetaInfoManager.OptimizeUnifiedIOFile>", e.what());
            ok = false;
        }
    }
    if (ok) ok = kitholm::MoveFileReplace(temporary, path);
    if (!ok) {
        for (const auto& [item, position] : before) item->UnifiedIOPosition = position;
        kitholm::DeleteFile(temporary);
        WriteLogFmt(1,
                    "MetaInfoDefine(%s) unified IO file could not be optimized, it stays as it "
                    "was <TMetaInfoManager.OptimizeUnifiedIOFile>",
                    ADefine->DefineID.c_str());
        return;
    }
    ADefine->InvalidMICount = 0;
    WriteLogFmt(2,
                "MetaInfoDefine(%s) unified IO file optimized successfully "
                "<TMetaInfoManager.OptimizeUnifiedIOFile>",
                ADefine->DefineID.c_str());
}
