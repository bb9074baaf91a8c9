#pragma once
// The metadata model: definitions with their properties, items (songs) with
// their values, key and attached files, and the observers of an item. All
// texts are GBK; everything runs on the user-interface thread.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MIValueStream.h"

class TMetaInfo;
class TMetaInfoManager;
class TMITask;
class TMISGNodeVars;
class TLocDirLoad;
class TRecordedFiles;
class TRegionCount;
struct TKRSUploadStatus;

struct TMIPropertyDefine {
    TMIPropertyDefine(const std::string& AName, bool AMandatory, bool APrimaryKey,
                      bool AAttachedFile)
        : Name(AName),
          PrimaryKey(APrimaryKey),
          Mandatory(AMandatory || APrimaryKey),
          AttachedFile(AAttachedFile) {}
    std::string Name;
    bool PrimaryKey;
    bool ExtraKey = false;
    bool Mandatory;
    bool AttachedFile;
};

struct TMIAttachFileDPInfo {
    std::string URL;
    std::string Extension = "*";
    uint32_t SizeKB = 0;
    bool Uploaded = false;
};

struct TMetaInfoLocDir {
    uint32_t FileCount = 0;
    std::string Path;
};

class TMetaInfoDefine {
public:
    TMetaInfoDefine(TMetaInfoManager* AManager, const std::string& ADefineID, int32_t ADefineKind);
    virtual ~TMetaInfoDefine();
    TMetaInfoDefine(const TMetaInfoDefine&) = delete;
    TMetaInfoDefine& operator=(const TMetaInfoDefine&) = delete;

    virtual TMetaInfo* CreateMetaInfo() = 0;
    virtual bool InitAttachedFileLocation(TMetaInfo* AItem, class TMIAttachedFile* AFile) = 0;
    virtual std::string GetMIStoreDir() = 0;
    virtual std::string GetDefaultDownloadDir() = 0;
    virtual void GetExtraPropNames(std::vector<std::string>& AList) = 0;
    virtual void SetPropValueFromDPInfo(const std::string& AName, const TMIAttachFileDPInfo& ADP,
                                        TMetaInfo* AItem);
    // The folders whose files the store may delete (the download folders).
    virtual std::vector<std::string> GetLibraryFolders() { return {GetDefaultDownloadDir()}; }

    bool AddProperty(const std::string& AName, bool AMandatory, bool APrimaryKey,
                     bool AAttachedFile);
    int32_t GetPropertyCount() const { return static_cast<int32_t>(m_Properties.size()); }
    TMIPropertyDefine* GetProperty(int32_t AIndex) const;
    int32_t GetPropertyIndex(const std::string& AName) const;
    TMIPropertyDefine* GetPropertyByName(const std::string& AName) const;

    // AValues: "name=value" lines.
    TMetaInfo* CreateMetaInfoWithMIKey(const TMIKey& AKey, const std::vector<std::string>& AValues);
    bool CalcMIKeyFromSGNode(const TMIKey& ANodeKey, TMISGNodeVars* AContext, TMIKey& AKey);
    void GetAllMIPropValueFromSGNode(const TMIKey& ANodeKey, TMISGNodeVars* AContext,
                                     TMetaInfo* AItem);
    // The key of the item's primary values with its extra key as "NULL";
    // false when it has none. The backup library's indexing thread calls it
    // too: it only reads the definition.
    bool CalcSecondaryMIKey(TMetaInfo* AItem, TMIKey& AKey);
    // SHA-1 over the hexadecimal SHA-1s of the values; false when the digest fails.
    bool CalcMIKeyFromValues(const std::vector<std::string>& AValues, TMIKey& AKey);
    class TMIAttachedFile* CreateAttachedFile(TMetaInfo* AItem, const std::string& AName);

    bool RegisterMetaInfo(TMetaInfo* AItem);
    bool UnregisterMetaInfo(TMetaInfo* AItem);
    void DestroyMetaInfoInstance(TMetaInfo* AItem, bool ADeleteFiles);
    bool CanDestroyMetaInfoInstance(TMetaInfo* AItem);

    // Per-item file folders.
    std::string GetLocDir(const std::string& AKeyText);
    TMetaInfoLocDir* AllocLocDir();
    void BindLocDir(const std::string& AKeyText, TMetaInfoLocDir* ADir);
    void ReleaseLocDir(const std::string& AKeyText);
    // With ALoad, each folder is listed through it (from its snapshot when
    // that still stands).
    void RestoreAllLocDirs(std::vector<std::string>& AKeys, TLocDirLoad* ALoad = nullptr);
    void RestoreLocDir(const std::string& ANumberText, std::vector<std::string>& AKeys,
                       TLocDirLoad* ALoad = nullptr);
    void ClearLocDirs();

    TMetaInfoManager* Manager;
    std::string DefineID;
    int32_t DefineKind;
    std::vector<std::unique_ptr<TMetaInfoLocDir>> LocDirs;
    std::unique_ptr<THashTable> LocDirIndex;
    int32_t LastLocDirNumber = 0;
    int32_t InvalidMICount = 0;
    int32_t ValidMICount = 0;

private:
    bool HexDigestOf(const std::string& AValue, std::string& AHex);
    std::vector<std::unique_ptr<TMIPropertyDefine>> m_Properties;
    // The hexadecimal digest of "NULL", made by the constructor and only
    // read afterwards, from any thread.
    std::string m_NullHex;
};

// The folder or the name of an attached file's file: text that reads as a
// std::string, and whose every change moves the file in the index of its
// store (TRecordedFiles) while its item is registered.
class TMIFilePart {
public:
    explicit TMIFilePart(TMIAttachedFile* AFile) : m_File(AFile) {}
    // A copy, or a text made one, is plain text of no file.
    TMIFilePart(const TMIFilePart& AOther) : m_File(nullptr), m_Text(AOther.m_Text) {}
    TMIFilePart(const char* AText) : m_File(nullptr), m_Text(AText) {}
    TMIFilePart& operator=(const TMIFilePart& AOther) { return Set(std::string(AOther.m_Text)); }
    TMIFilePart& operator=(std::string AText) { return Set(std::move(AText)); }
    TMIFilePart& operator=(const char* AText) { return Set(std::string(AText)); }
    TMIFilePart& operator+=(std::string_view AText) { return Set(m_Text + std::string(AText)); }

    operator const std::string&() const { return m_Text; }
    operator std::string_view() const { return m_Text; }
    const std::string& str() const { return m_Text; }
    bool empty() const { return m_Text.empty(); }
    size_t size() const { return m_Text.size(); }
    size_t length() const { return m_Text.length(); }
    const char* c_str() const { return m_Text.c_str(); }
    const char* data() const { return m_Text.data(); }
    char operator[](size_t AIndex) const { return m_Text[AIndex]; }
    char back() const { return m_Text.back(); }
    std::string::const_iterator begin() const { return m_Text.begin(); }
    std::string::const_iterator end() const { return m_Text.end(); }
    std::string substr(size_t APos = 0, size_t ACount = std::string::npos) const {
        return m_Text.substr(APos, ACount);
    }
    size_t find(char AChar, size_t APos = 0) const { return m_Text.find(AChar, APos); }
    size_t find(std::string_view AText, size_t APos = 0) const { return m_Text.find(AText, APos); }
    size_t rfind(char AChar, size_t APos = std::string::npos) const {
        return m_Text.rfind(AChar, APos);
    }
    int compare(size_t APos, size_t ACount, std::string_view AText) const {
        return m_Text.compare(APos, ACount, AText);
    }

    friend bool operator==(const TMIFilePart& A, const TMIFilePart& B) {
        return A.m_Text == B.m_Text;
    }
    friend bool operator==(const TMIFilePart& A, std::string_view B) { return A.m_Text == B; }
    friend bool operator==(std::string_view A, const TMIFilePart& B) { return A == B.m_Text; }
    friend bool operator==(const TMIFilePart& A, const std::string& B) { return A.m_Text == B; }
    friend bool operator==(const std::string& A, const TMIFilePart& B) { return A == B.m_Text; }
    friend bool operator==(const TMIFilePart& A, const char* B) { return A.m_Text == B; }
    friend bool operator==(const char* A, const TMIFilePart& B) { return A == B.m_Text; }
    template <class T>
    friend bool operator!=(const TMIFilePart& A, const T& B) {
        return !(A == B);
    }
    template <class T, class = std::enable_if_t<!std::is_same_v<T, TMIFilePart>>>
    friend bool operator!=(const T& A, const TMIFilePart& B) {
        return !(A == B);
    }
    friend std::string operator+(const TMIFilePart& A, const TMIFilePart& B) {
        return A.m_Text + B.m_Text;
    }
    friend std::string operator+(const TMIFilePart& A, std::string_view B) {
        return A.m_Text + std::string(B);
    }
    friend std::string operator+(const TMIFilePart& A, const char* B) { return A.m_Text + B; }
    friend std::string operator+(const TMIFilePart& A, char B) { return A.m_Text + B; }
    friend std::string operator+(const TMIFilePart& A, const std::string& B) {
        return A.m_Text + B;
    }
    friend std::string operator+(const std::string& A, const TMIFilePart& B) {
        return A + B.m_Text;
    }
    friend std::string operator+(const char* A, const TMIFilePart& B) { return A + B.m_Text; }

private:
    TMIFilePart& Set(std::string AText);
    TMIAttachedFile* m_File;
    std::string m_Text;
};

std::ostream& operator<<(std::ostream& AStream, const TMIFilePart& AText);

class TMIAttachedFile {
public:
    TMIAttachedFile(TMetaInfo* AItem, const std::string& AName);
    // Leaves the store's index of recorded files.
    ~TMIAttachedFile();
    TMIAttachedFile(const TMIAttachedFile&) = delete;
    TMIAttachedFile& operator=(const TMIAttachedFile&) = delete;

    std::string GetURL() const;
    std::string GetLocalFileName() const;
    void CheckLocalFile();
    // The drive's root (ending in '/') is mounted where the stored folder may
    // not be: a folder below it stays; another is looked for below it by its
    // trailing components ('\' also separates, "X:" is dropped), longest first,
    // where the file is; when none holds it the folder is put below the root
    // and the file counts as missing.
    void ChangeDrive(const std::string& ADrive);
    // Not FoundPath: a copy's file is the copy's own.
    void Assign(const TMIAttachedFile& AOther);
    // Deletes what the song's download left and, when the song owns it, the
    // file: only a finished file, not found by its name, that no other
    // record names, inside the library.
    void DestroyFileOnDisk();
    // The file was found beside the song by its name, not downloaded for it
    // (FoundPath), and is still the one the record names.
    bool IsFoundByName() const;
    // The file holds its song's download unfinished (TMetaInfo::IsDownloadFinished).
    bool HoldsDownloadUnfinished() const {
        return State == 1 || ((State == 0 || State == 3) && Mandatory);
    }
    int32_t GetDPCount() const { return static_cast<int32_t>(DPList.size()); }
    TMIAttachFileDPInfo* GetDP(int32_t AIndex);
    TMIAttachFileDPInfo* FindDP(const std::string& AURL);
    void AddDP(const TMIAttachFileDPInfo& ADP) { DPList.push_back(ADP); }
    void ClearDPs() { DPList.clear(); }
    bool IsDPUploaded(const std::string& AURL);
    void SetDPUploaded(const std::string& AURL, bool AFlag);
    void MoveCurrentURLFirst();
    void ResetForReDownload(bool AIsBlackList);

    void LoadFromReader(TMIReader& AReader);
    void SaveToWriter(TMIWriter& AWriter);

    TMetaInfo* MetaInfo;
    std::string Name;
    TMIFilePart LocalDir{this};
    TMIFilePart FileName{this};
    uint32_t FileSize = 0;
    int32_t Progress = 0;
    uint8_t State = 0;  // 0 none, 1 downloading, 2 finished, 3 failed
    bool Mandatory = false;
    std::vector<TMIAttachFileDPInfo> DPList;
    // Where a file found by its name at load was found: the person's or
    // another song's, never deleted with this song nor written to its record
    // as finished, so it is found again, and known for what it is, at each load.
    std::string FoundPath;
};

class TMetaInfoContext;

class TMetaInfo {
public:
    explicit TMetaInfo(TMetaInfoDefine* ADefine);
    virtual ~TMetaInfo();
    TMetaInfo(const TMetaInfo&) = delete;
    TMetaInfo& operator=(const TMetaInfo&) = delete;

    virtual bool LoadFromReader(TMIReader& AReader);
    virtual bool SaveToWriter(TMIWriter& AWriter);
    virtual void AfterLoad() = 0;
    virtual void BeforeSave() = 0;
    virtual void AfterRestoreFromBackupLib() = 0;
    virtual void ResetAllForReDownload();
    virtual bool NeedUpload(bool /*AUploadOff*/) { return false; }
    // Starts one upload that owns one unit of the upload queue's count.
    virtual void Upload(bool /*AUploadOff*/, TRegionCount* /*AWorkingCount*/) {}

    std::string GetPropValue(const std::string& AName) const;
    void SetPropValue(const std::string& AName, const std::string& AValue);
    bool IsPropUploaded(const std::string& AName) const;
    void SetPropUploaded(const std::string& AName, bool AFlag);
    void SetMIKey(const TMIKey& AKey);
    std::string GetMIKeyText() const { return MIKeyToHexStr(MIKey); }

    TMIAttachedFile* GetAttachedFile(const std::string& AName);
    TMIAttachedFile* GetAttachedFileByIndex(int32_t AIndex);
    int32_t GetAttachedFileCount() const { return static_cast<int32_t>(AttachedFiles.size()); }
    TMIAttachedFile* AddAttachedFile(const std::string& AName);
    void RemoveAttachedFile(const std::string& AName);

    void SetMITask(TMITask* ATask);
    void ClearMITask();
    void NotifyUpdated();
    void NotifyBeforeDestroy();
    bool AddContext(TMetaInfoContext* AContext);
    bool RemoveContext(TMetaInfoContext* AContext);
    TMetaInfoContext* GetContext(int32_t AIndex);
    int32_t GetContextCount() const { return static_cast<int32_t>(Contexts.size()); }

    bool IsAllMPropReady();
    bool IsDownloadFinished(bool AAllFiles);
    bool IsMandatoryDownloadFinished() { return IsDownloadFinished(false); }
    bool IsAllDownloadFinished() { return IsDownloadFinished(true); }
    bool IsDownloadFailed();
    void GetDownloadProgress(uint32_t& ATotal, int32_t& APercent, bool AAllFiles,
                             uint32_t& ADownloaded);
    // DestroyFileOnDisk of each attached file.
    void DestroyAllAttachedFilesOnDisk();
    void RetryFailedAttachedFiles();
    void Assign(TMetaInfo& AOther);
    TMetaInfoManager* GetMetaInfoManager() const;

    bool LoadFromFile();
    // LoadFromFile's reading of the item file's bytes, already read.
    bool LoadFromRecord(std::string_view AData);
    bool SaveToFile();
    std::string GetMIFileName();
    void DestroyMIFile();
    bool LoadAttachedFilesFromReader(TMIReader& AReader);
    bool SaveAttachedFilesToWriter(TMIWriter& AWriter);

    int32_t WriteVersion = 2;
    int32_t ReadVersion = 2;
    std::vector<TMetaInfoContext*> Contexts;
    TMetaInfoDefine* Define;
    TMITask* MITask = nullptr;
    std::string MIKeyText;
    std::vector<std::string> Values;
    std::vector<bool> Uploaded;
    bool HasMIKey = false;
    TMIKey MIKey{};
    std::vector<std::unique_ptr<TMIAttachedFile>> AttachedFiles;
    uint8_t CompleteState = 0;
    TDateTime SaveDate;
    int32_t RSRefCount = 0;
    int32_t RSState = 0;
    bool Uploading = false;
    TKRSUploadStatus* UploadStat = nullptr;  // the upload queue's, not owned
    int32_t UnifiedIOPosition = -1;
    // The index of the store that has the item registered, which holds its
    // files (null while it is not registered).
    TRecordedFiles* RecordedIn = nullptr;
};

class TMetaInfoContext {
public:
    explicit TMetaInfoContext(TMetaInfo* AItem) : MetaInfo(AItem) {}
    virtual ~TMetaInfoContext() { DetachFromMetaInfo(); }
    TMetaInfoContext(const TMetaInfoContext&) = delete;
    TMetaInfoContext& operator=(const TMetaInfoContext&) = delete;

    bool AttachToMetaInfo();
    void DetachFromMetaInfo();

    virtual void AfterAttachToMITaskObj(TMITask* ATask) = 0;
    virtual void BeforeDettachFromMITaskObj(TMITask* ATask) = 0;
    virtual void AfterMetaInfoUpdated() = 0;
    virtual void BeforeMetaInfoDestroy() = 0;

    TMetaInfo* MetaInfo;
    bool Attached = false;
};

// The current local time as a day count since 1899-12-30.
TDateTime NowDateTime();
// True when APath lies inside ARoot: no ".." part, and ARoot's parts are its
// leading parts ('/' and '\' both separate, never inside a GBK character).
bool IsPathInside(const std::string& APath, const std::string& ARoot);
