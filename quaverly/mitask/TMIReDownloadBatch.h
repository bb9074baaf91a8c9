#pragma once
// One command that downloads several finished songs again (a start of many
// rows the person agreed to), from the person's Yes to the command's end.
// Each song's reset (TMITaskManager::ResetForReDownload) is told to the
// store's observers before its file goes, and an observer that must keep
// something through a program ended at that moment writes it then: once a
// song, that is a durable write of a growing file per row on the window's
// thread. The batch tells them of all the songs at once before the first
// reset, so that they write once for the command and each reset finds its
// song noted. At its end the songs still finished (their task busy, their
// row gone, no other link to take) are told too, so that what was kept for
// them goes, and the person hears once of the songs whose resets were
// refused (what keeps them in their lists could not be written).
//
// Runs on the user-interface thread. The songs are looked up again by key
// at the end: the command's questions serve events that may destroy some.

#include <cstddef>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"

class TMetaInfo;
class TMetaInfoManager;
class TMITaskManager;

class TMIReDownloadBatch {
public:
    // AItems: the finished songs of one store the command is about to
    // download again; those not finished now are left out. ATasks: the
    // manager whose ResetForReDownload the command calls (outlives the
    // batch); without it each refused reset tells the person alone.
    explicit TMIReDownloadBatch(const std::vector<TMetaInfo*>& AItems,
                                TMITaskManager* ATasks = nullptr);
    ~TMIReDownloadBatch();
    TMIReDownloadBatch(const TMIReDownloadBatch&) = delete;
    TMIReDownloadBatch& operator=(const TMIReDownloadBatch&) = delete;

private:
    friend class TMITaskManager;
    TMetaInfoManager* m_pStore = nullptr;
    TMITaskManager* m_pTasks = nullptr;
    // The batch open before this one (a command within a command's box).
    TMIReDownloadBatch* m_pOuter = nullptr;
    std::vector<TMIKey> m_Keys;
    size_t m_nRefused = 0;
};
