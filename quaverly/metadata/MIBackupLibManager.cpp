/*
 * Writes the complete items of a definition to one library file and restores single items from it
 * by key. StartIndexing has a worker thread walk each file once through LoadFromLibFile, and
 * IndexMetaInfo stores every record's offset in PositionIndex under its primary and, where there
 * is one, its secondary key. GetMetaInfoDetailByMIKey later turns a key into an offset and reads
 * just that record, first into a scratch item and then into the real one. The offsets describe the
 * file as it was indexed: SaveToLibFile replaces the file without updating them, so lookups after
 * a save need a new StartIndexing.
 */
#include "quaverly/metadata/MIBackupLibManager.h"

#include <fcntl.h>

#include <algorithm>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIStoreFile.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "platform/PlatformFile.h"

namespace {

// An item that is never registered: freed without touching the registered
// item of its key.
struct TScratchFree {
    void operator()(TMetaInfo* AItem) const {
        AItem->HasMIKey = false;
        delete AItem;
    }
};
using TScratchItem = std::unique_ptr<TMetaInfo, TScratchFree>;

// Never returns null, so the callers use the item unchecked.
TScratchItem NewScratch(TMetaInfoDefine* ADefine) {
    TScratchItem item(ADefine->CreateMetaInfo());
    if (!item) throw EMIFormatError("Cannot create a meta info instance");
    return item;
}

// The table answers null for a key it does not hold, so offset 0 must not be stored as a null
// pointer. Offsets go in plus one (0 as 1, 4096 as 4097) and GetPosition takes the one off again.
void* OffsetObject(int64_t AOffset) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(AOffset) + 1);
}

// The bytes of the record at AOffset (item record and attached-file section).
// A lookup reads one record, not the file: the window grows until it fits.
bool ProbeRecord(TMIStoreFile& AFile, int64_t AOffset, TMetaInfoDefine* ADefine,
                 std::string& ABytes) {
    int64_t size = AFile.Size();
    if (AOffset < 0 || AOffset >= size) throw EMIFormatError("Position beyond the end of the file");
    int64_t window = 4096;
    for (;;) {
        // With a record at offset 1000 of a 9000-byte file the first try reads 4096 bytes. The
        // second asks for 16384 and is cut to the 8000 that remain.
        size_t n = static_cast<size_t>(std::min(window, size - AOffset));
        ABytes.resize(n);
        AFile.ReadAt(AOffset, ABytes.data(), n);
        // A fresh item for each try, so nothing of a cut-off read carries over. It is made outside
        // the try block because NewScratch also throws EMIFormatError, which the handler would
        // take for a window that is too small.
        TScratchItem scratch = NewScratch(ADefine);
        try {
            TMIReader reader(ABytes.data(), n);
            if (!scratch->LoadFromReader(reader)) return false;
            scratch->LoadAttachedFilesFromReader(reader);
            // Trimmed to what the reader consumed, so the caller gets this record without the
            // start of the next one.
            ABytes.resize(reader.Position());
            return true;
        } catch (const EMIFormatError&) {
            // A format error means a short window only while there is more file to read. Once the
            // window reached the end of the file the record itself is bad, and the error goes to
            // the caller; without this test the loop would not end.
            if (static_cast<int64_t>(n) >= size - AOffset) throw;
            window *= 4;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- thread

TFastMIBackupLibThread::TFastMIBackupLibThread(std::vector<TMetaInfoDefine*> ADefines,
                                               TMIBackupLibManager* AOwner)
    : m_Defines(std::move(ADefines)), m_Owner(AOwner) {}

// A std::thread destroyed while still joinable terminates the process, and Execute uses this
// object's members until it returns.
TFastMIBackupLibThread::~TFastMIBackupLibThread() {
    WaitFor();
}

// A thread that has finished stays joinable until WaitFor, so a second Start before that does
// nothing.
void TFastMIBackupLibThread::Start() {
    if (!m_Thread.joinable()) m_Thread = std::thread([this] { Execute(); });
}

void TFastMIBackupLibThread::WaitFor() {
    if (m_Thread.joinable()) m_Thread.join();
}

// Nothing may be thrown out of here, since an exception leaving a thread's function ends the
// process. Ready is set after an early stop or a failed library too: the entries written by then
// can be looked up, and keys not reached give -1.
void TFastMIBackupLibThread::Execute() {
    WriteLog(2, "Try to Init MIBackupLibManager <TFastMIBackupLibThread.Execute>");
    for (TMetaInfoDefine* define : m_Defines) {
        if (m_Owner->m_Stopping) break;
        // A library that cannot be read leaves the others indexed.
        try {
            m_Owner->LoadFromLibFile(define);
        } catch (const std::exception& e) {
            WriteLogFmt(1, "Exception: %s <TFastMIBackupLibThread.Execute>", e.what());
        } catch (...) {
            WriteLog(1, "Exception: unknown exception <TFastMIBackupLibThread.Execute>");
        }
    }
    // The hand-over: every index entry is written before this.
    m_Owner->Ready.store(true, std::memory_order_release);
    WriteLog(2, "Init MIBackupLibManager finished <TFastMIBackupLibThread.Execute>");
}

// ---------------------------------------------------------------- manager

TMIBackupLibManager::TMIBackupLibManager(TMetaInfoManager* AManager) : Manager(AManager) {}

// The thread must end before the members go. PositionIndex, Ready and m_Stopping are declared
// after IndexThread and so are destroyed before it; left to that order, the thread would still be
// using them.
TMIBackupLibManager::~TMIBackupLibManager() {
    StopIndexing();
}

// The order matters: the old thread is joined before the table it writes is cleared, and
// m_Stopping is reset before the new thread starts, which would otherwise quit at its first check.
// The relaxed store is enough because starting a thread makes earlier writes visible to it.
void TMIBackupLibManager::StartIndexing() {
    StopIndexing();
    m_Stopping = false;
    Ready.store(false, std::memory_order_relaxed);
    PositionIndex.Clear();
    std::vector<TMetaInfoDefine*> defines;
    for (const auto& define : Manager->MetaInfoDefines) defines.push_back(define.get());
    IndexThread = std::make_unique<TFastMIBackupLibThread>(std::move(defines), this);
    IndexThread->Start();
}

void TMIBackupLibManager::StopIndexing() {
    if (!IndexThread) return;
    // The flag comes first: the reset below joins the thread, which without the flag would walk
    // all the remaining records. It stays set until the next StartIndexing.
    m_Stopping = true;
    IndexThread.reset();
}

std::string TMIBackupLibManager::GetLibFileName(TMetaInfoDefine* ADefine) {
    return ADefine->GetMIStoreDir() + ADefine->DefineID + ".bmfd";
}

// The file holds the definition's ID, a record count and then the records, each an item record
// followed by its attached-file section. A missing file or a foreign ID is logged and indexes
// nothing; format errors are thrown on to Execute.
void TMIBackupLibManager::LoadFromLibFile(TMetaInfoDefine* ADefine) {
    WriteLogFmt(2,
                "Try to restore all backup meta info from backup file, MetaInfoDefine(%s) "
                "<TMIBackupLibManager.LoadFromLibFile>",
                ADefine->DefineID.c_str());
    std::string path = GetLibFileName(ADefine);
    if (!kitholm::FileExists(path)) {
        WriteLogFmt(2,
                    "backup file %s is not exists, MetaInfoDefine(%s) "
                    "<TMIBackupLibManager.LoadFromLibFile>",
                    path.c_str(), ADefine->DefineID.c_str());
        return;
    }
    std::string data;
    {
        TMIStoreFile file;
        file.Open(path, O_RDONLY);
        data = file.ReadAll();
    }
    TMIReader reader(data.data(), data.size());
    std::string id = reader.ReadString();
    if (id != ADefine->DefineID) {
        WriteLogFmt(2,
                    "vMetaInfoDefineID %s in backup file is not match with  MetaInfoDefine(%s) "
                    "<TMIBackupLibManager.LoadFromLibFile>",
                    id.c_str(), ADefine->DefineID.c_str());
        return;
    }
    int32_t count = reader.ReadInteger();
    // One scratch item serves every record, as only its keys are wanted here.
    TScratchItem scratch = NewScratch(ADefine);
    const std::vector<std::string> empty(scratch->Values.size());
    for (int32_t i = 0; i < count && !m_Stopping; ++i) {
        // Every record needs bytes: a count beyond them is damage, found here
        // and not after a long walk.
        if (reader.Remaining() == 0)
            throw EMIFormatError("Record count beyond the end of the file");
        // Taken before the record is read, so that it points at the item record, where ProbeRecord
        // starts.
        int64_t offset = static_cast<int64_t>(reader.Position());
        // A record that leaves out a key property must not take the previous one's.
        scratch->Values = empty;
        // The start of the next record is known only from where this one ended, so a record that
        // fails ends the walk. The entries indexed before it stay.
        if (!scratch->LoadFromReader(reader)) {
            WriteLog(1, "read data from backup file failed <TMIBackupLibManager.LoadFromLibFile>");
            return;
        }
        if (!scratch->LoadAttachedFilesFromReader(reader)) {
            WriteLog(1,
                     "read attahced file info from backup file failed "
                     "<TMIBackupLibManager.LoadFromLibFile>");
            return;
        }
        IndexMetaInfo(scratch.get(), offset);
    }
    WriteLogFmt(2,
                "restore %d meta info from backup file <TMetaInfoManager.RestoreAllBackupMetaInfo>",
                count);
}

void TMIBackupLibManager::SaveToLibFile(TMetaInfoDefine* ADefine, TMetaInfoList& AList) {
    WriteLogFmt(2,
                "Try to write all meta info to backup file, MetaInfoDefine(%s) "
                "<TMIBackupLibManager.SaveToLibFile>",
                ADefine->DefineID.c_str());
    MakeDirectoryPath(ADefine->GetMIStoreDir());
    // The count is written ahead of the records, so the items are picked first. Those of other
    // definitions, and those IsAllMPropReady turns down, are left out.
    std::vector<TMetaInfo*> complete;
    for (TMetaInfoListItem* node = AList.Head; node; node = node->Next)
        if (node->Item->Define == ADefine && node->Item->IsAllMPropReady())
            complete.push_back(node->Item);

    // The previous library stays whole until the new one is complete.
    std::string path = GetLibFileName(ADefine);
    std::string temporary = path + ".tmp";
    try {
        TMIStoreFile file;
        file.OpenFresh(temporary);
        TMIWriter writer;
        int64_t at = 0;
        // Appends the buffer to the file and empties it. Together with the size test in the loop
        // this keeps the buffer to about 1 MiB plus one item, however long the list is.
        auto flush = [&] {
            file.WriteAt(at, writer.Data().data(), writer.Data().size());
            at += static_cast<int64_t>(writer.Data().size());
            writer.Clear();
        };
        writer.WriteString(ADefine->DefineID);
        writer.WriteInteger(static_cast<int32_t>(complete.size()));
        for (TMetaInfo* item : complete) {
            item->SaveToWriter(writer);
            item->SaveAttachedFilesToWriter(writer);
            if (writer.Data().size() >= (1u << 20)) flush();
        }
        // Writes what the loop left in the buffer; for an empty list that is the ID and a count of
        // 0.
        flush();
        file.Sync();
        file.Close();
        if (!kitholm::MoveFileReplace(temporary, path))
            throw EMIStoreIOError("Cannot move " + temporary + " to " + path);
    } catch (...) {
        // Also reached when the move fails. Unwinding has already destroyed the file object by
        // now, so the delete comes after it.
        kitholm::DeleteFile(temporary);
        throw;
    }
    WriteLogFmt(2, "Write %d meta info to backup file <TMIBackupLibManager.SaveToLibFile>",
                static_cast<int32_t>(complete.size()));
}

// The acquire load pairs with the release store in Execute, which makes the table's entries
// visible to this thread. The key may be a record's primary or secondary one.
int64_t TMIBackupLibManager::GetPosition(const TMIKey& AKey) {
    if (!Ready.load(std::memory_order_acquire)) return -1;
    void* object = PositionIndex.ValueOf(MIKeyToHexStr(AKey));
    return object ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(object) - 1) : -1;
}

// The first record to claim a key keeps it. If the primary key is taken, even by an earlier
// record's secondary key, the record is not indexed at all and the result is false; a taken
// secondary key is merely skipped.
bool TMIBackupLibManager::IndexMetaInfo(TMetaInfo* AItem, int64_t AOffset) {
    std::string text = AItem->GetMIKeyText();
    if (PositionIndex.ValueOf(text)) return false;
    PositionIndex.Add(text, OffsetObject(AOffset));
    TMIKey secondary{};
    if (AItem->Define->CalcSecondaryMIKey(AItem, secondary)) {
        std::string second = MIKeyToHexStr(secondary);
        if (!PositionIndex.ValueOf(second)) PositionIndex.Add(second, OffsetObject(AOffset));
    }
    return true;
}

// The index is shared by all definitions and holds offsets only, while the file is chosen by
// AItem's definition. AItem must therefore be of the definition whose file the key was indexed
// from.
bool TMIBackupLibManager::GetMetaInfoDetailByMIKey(const TMIKey& AKey, TMetaInfo* AItem) {
    std::string keyText = MIKeyToHexStr(AKey);
    if (!Ready.load(std::memory_order_acquire)) {
        WriteLogFmt(2,
                    "backup lib is not inited, MIKey=%s "
                    "<TMIBackupLibManager.GetMetaInfoDetailByMIKey>",
                    keyText.c_str());
        return false;
    }
    int64_t offset = GetPosition(AKey);
    if (offset < 0) {
        WriteLogFmt(2,
                    "Can't get file position by MIKey=%s "
                    "<TMIBackupLibManager.GetMetaInfoDetailByMIKey>",
                    keyText.c_str());
        return false;
    }
    WriteLogFmt(2,
                "Try to restore meta info from backup file, MIKey=%s Position=%lld "
                "<TMIBackupLibManager.GetMetaInfoDetailByMIKey>",
                keyText.c_str(), static_cast<long long>(offset));
    try {
        TMetaInfoDefine* define = AItem->Define;
        std::string path = GetLibFileName(define);
        if (!kitholm::FileExists(path)) {
            WriteLogFmt(2,
                        "backup file %s is not exists, MetaInfoDefine(%s) "
                        "<TMIBackupLibManager.GetMetaInfoDetailByMIKey>",
                        path.c_str(), define->DefineID.c_str());
            return false;
        }
        std::string bytes;
        {
            TMIStoreFile file;
            file.Open(path, O_RDONLY);
            // Tried on a scratch item first: a damaged record leaves the item untouched.
            if (!ProbeRecord(file, offset, define, bytes)) {
                WriteLog(1,
                         "read data from backup file failed <TMIBackupLibManager.LoadFromLibFile>");
                return false;
            }
        }
        // The item keeps its own key: found under the secondary key, the
        // record carries another one, and the item's index entries rest on its own.
        TMIKey own = AItem->MIKey;
        bool hasKey = AItem->HasMIKey;
        TMIReader reader(bytes.data(), bytes.size());
        bool ok = AItem->LoadFromReader(reader) && AItem->LoadAttachedFilesFromReader(reader);
        // Put back before ok is looked at, so a load that returns false keeps the key as well.
        AItem->MIKey = own;
        AItem->HasMIKey = hasKey;
        if (!ok) {
            WriteLog(1, "read data from backup file failed <TMIBackupLibManager.LoadFromLibFile>");
            return false;
        }
        // Has to follow the load, as it discards values the record brought in: TMIMusic empties
        // AccessTimes and CreateTime here.
        AItem->AfterRestoreFromBackupLib();
    } catch (const std::exception&) {
        WriteLog(2,
                 "restore meta info from backup file failed"
                 "<TMetaInfoManager.GetMetaInfoDetailByMIKey>");
        return false;
    }
    WriteLog(
        2, "restore meta info from backup file success<TMetaInfoManager.GetMetaInfoDetailByMIKey>");
    return true;
}
