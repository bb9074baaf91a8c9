#pragma once
// The backup library: the complete metadata of every song of the previous
// run, one file per definition, written at stop and indexed by key on a
// thread of its own at start, so that a song downloaded again gets its
// metadata back without asking the metadata server.
//
// The indexing thread alone writes PositionIndex until it sets Ready; the
// user-interface thread reads the index only after it has seen Ready.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TMetaInfo;
class TMetaInfoDefine;
class TMetaInfoList;
class TMetaInfoManager;
class TMIBackupLibManager;

class TFastMIBackupLibThread {
public:
    TFastMIBackupLibThread(std::vector<TMetaInfoDefine*> ADefines, TMIBackupLibManager* AOwner);
    ~TFastMIBackupLibThread();
    TFastMIBackupLibThread(const TFastMIBackupLibThread&) = delete;
    TFastMIBackupLibThread& operator=(const TFastMIBackupLibThread&) = delete;

    void Start();
    void WaitFor();

private:
    void Execute();
    std::vector<TMetaInfoDefine*> m_Defines;
    TMIBackupLibManager* m_Owner;
    std::thread m_Thread;
};

class TMIBackupLibManager {
public:
    explicit TMIBackupLibManager(TMetaInfoManager* AManager);
    ~TMIBackupLibManager();
    TMIBackupLibManager(const TMIBackupLibManager&) = delete;
    TMIBackupLibManager& operator=(const TMIBackupLibManager&) = delete;

    // The user-interface thread calls every operation but the two indexing
    // ones (LoadFromLibFile, IndexMetaInfo), which run on the thread.

    // Indexes the files of the manager's definitions on the thread.
    void StartIndexing();
    // Ends the indexing early and waits for the thread; the definitions it
    // reads may be freed afterwards.
    void StopIndexing();

    std::string GetLibFileName(TMetaInfoDefine* ADefine);
    // Indexes one file; format errors raise.
    void LoadFromLibFile(TMetaInfoDefine* ADefine);
    // Writes one file through a temporary file; errors raise and leave the
    // previous file as it was.
    void SaveToLibFile(TMetaInfoDefine* ADefine, TMetaInfoList& AList);
    // Fills the item from the record indexed under the key; the item keeps
    // its own key. A damaged record leaves the item untouched.
    bool GetMetaInfoDetailByMIKey(const TMIKey& AKey, TMetaInfo* AItem);
    // -1 when the key is not indexed (or indexing has not finished).
    int64_t GetPosition(const TMIKey& AKey);
    bool IndexMetaInfo(TMetaInfo* AItem, int64_t AOffset);

    TMetaInfoManager* Manager;
    std::unique_ptr<TFastMIBackupLibThread> IndexThread;
    THashTable PositionIndex{10247};
    std::atomic<bool> Ready{false};

private:
    friend class TFastMIBackupLibThread;
    std::atomic<bool> m_Stopping{false};
};
