#pragma once
// The music definition "MI_Music" and its songs.

#include <string>
#include <vector>

#include "quaverly/metadata/MetaInfo.h"

class TMIMusicSettings;

class TMIMusicDefine : public TMetaInfoDefine {
public:
    explicit TMIMusicDefine(TMetaInfoManager* AManager);

    TMetaInfo* CreateMetaInfo() override;
    bool InitAttachedFileLocation(TMetaInfo* AItem, TMIAttachedFile* AFile) override;
    std::string GetMIStoreDir() override;
    std::string GetDefaultDownloadDir() override;
    void GetExtraPropNames(std::vector<std::string>& AList) override;
    void SetPropValueFromDPInfo(const std::string& AName, const TMIAttachFileDPInfo& ADP,
                                TMetaInfo* AItem) override;
    std::vector<std::string> GetLibraryFolders() override;

private:
    const TMIMusicSettings& Settings() const;
};

class TMIMusic : public TMetaInfo {
public:
    using TMetaInfo::TMetaInfo;

    void AfterLoad() override;
    void BeforeSave() override;
    void AfterRestoreFromBackupLib() override;
    void ResetAllForReDownload() override;

    // Song name or singer not yet on the metadata server, or a non-empty album.
    bool HasUnuploadedProps();
    bool NeedUpload(bool AUploadOff) override;
    void Upload(bool AUploadOff, TRegionCount* AWorkingCount) override;

    void IncAccessTimes();
    std::string FindLyricFile(TMIAttachedFile* ASongFile);
};

// The text before its first character that is one of the delimiters (ASCII).
std::string CutAtFirstDelimiter(const std::string& AText, const std::string& ADelimiters);
TDateTime TimeStampToDateTime(const std::string& AText);
std::string FormatTimeStampText(const std::string& AText);
// MakeFileNameSafe, and a name of dots only gets its dots as "2e", so that no
// name can climb out of its folder.
std::string MakeMusicFileNameSafe(const std::string& AText);
