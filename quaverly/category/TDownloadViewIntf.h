#pragma once
// What the application manager needs of the library view (the management
// page): its subscription, and the commands the main window binds.

#include <cstdint>

#include "quaverly/playback/TPlayerPanel.h"

// Its selection is what the play button plays while the play list is empty.
class TDownloadViewIntf : public TPlaySelection {
public:
    virtual ~TDownloadViewIntf() = default;
    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual void Activate() = 0;
    virtual void Deactivate() = 0;
    // The category popup's items "添加列表", "删除列表", "播放列表" run these.
    virtual void BindCategoryMenu() = 0;
    virtual void CmdAddCategory() = 0;
    virtual void CmdRemoveCategory() = 0;
    virtual void CmdPlayCategory() = 0;
};

// The removable-storage manager and view as the library view calls them;
// none while no such manager runs (counted as no device).
class TRemovableStorageAccess {
public:
    virtual ~TRemovableStorageAccess() = default;
    virtual int32_t GetDeviceCount() = 0;
    // 1 syncing, 2 on the device, 3 failed, else nothing.
    virtual int32_t GetMIExportStatus(const char* AKeyText) = 0;
    virtual void ExportMetaInfo(class TMetaInfo* AItem) = 0;
    // Delete with no row selected in the library view.
    virtual void DeleteSelection() = 0;
};
