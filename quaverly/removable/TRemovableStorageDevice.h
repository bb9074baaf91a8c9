#pragma once
// One connected USB drive that may hold a mobile music library ("移动乐库"):
// its root, the library's name and identity, its metadata store (unified
// file, relocated to the root, incomplete songs dropped) and its folder
// tree, kept in "device.desc" in the folder "quaverly" at the root.
//
// User-interface thread; the worker only reads it while it holds a use
// count (TRemovableStorageManager::AcquireDevice).

#include <cstdint>
#include <memory>
#include <string>

#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/removable/TRSCategoryManager.h"

class TRemovableStorageManager;

class TRemovableStorageDevice {
public:
    // ARootPath ends in '/'. The name is "我的移动乐库" and the smallest
    // number no device of the manager has.
    TRemovableStorageDevice(TRemovableStorageManager* AManager, const std::string& ARootPath);
    // The folder tree first, then the store.
    ~TRemovableStorageDevice();
    TRemovableStorageDevice(const TRemovableStorageDevice&) = delete;
    TRemovableStorageDevice& operator=(const TRemovableStorageDevice&) = delete;

    // Opens the drive's store and reads "device.desc" (a missing one leaves
    // NoLibrary set); false when either fails. Songs of the store that no
    // folder lists (copied just before a crash or an unplugging, the
    // description not yet written) join the folder their files lie in, else
    // the root folder, and the description is written; copies left under
    // their temporary names are deleted.
    bool Initialize();
    // Writes "device.desc" through a temporary file; the identity written
    // becomes FileRSID. Clears NoLibrary and DescriptionChanged.
    bool SaveCategoryToFile();
    bool LoadCategoryFromFile();
    std::string GetDescFileName() const;
    // The system can tell the free space of the root.
    bool IsAccessible() const;
    // The file still names this library (identity and name).
    bool IsSameLibrary();
    bool Rename(const std::string& AName);
    // The music folder below the root; a path outside it sets the root.
    void SetMusicDir(const std::string& AFullPath);
    // Deletes "device.desc", sets NoLibrary, sends OnLibraryRemoved.
    void RemoveLibrary();

    TRemovableStorageManager* Manager;
    std::unique_ptr<TMetaInfoManager> MetaInfoManager;
    std::unique_ptr<TRSCategoryManager> CategoryManager;
    std::string RootPath;
    std::string MusicDir;
    std::string Name;
    std::string FileRSID;
    std::string RSID;
    int32_t WriteVersion = 2;
    int32_t ReadVersion = 2;
    bool NoLibrary = true;
    // Worker steps using the device now; under the manager's Lock.
    int32_t UseCount = 0;
    // The folder tree changed since "device.desc" was written; the worker
    // writes it once its queue is empty (user-interface thread).
    bool DescriptionChanged = false;

private:
    // Store songs no folder lists join a folder; true when there were any.
    bool AdoptUnlistedSongs();
    // Copies a crash or an unplugging left under their temporary names in
    // the folders of the tree are deleted.
    void RemoveUnplacedCopies();
    // Version, name and identity of "device.desc"; raises on damage.
    void ReadHeader(TMIReader& AReader, int32_t& AVersion, std::string& AName, std::string& ARSID);
};
