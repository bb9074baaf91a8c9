#include "quaverly/navigation/TMusicMetaInfoNode.h"

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TUserBrowser.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;

bool IsBlank(const std::string& AText) {
    return AText.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string ValueOf(const std::vector<std::string>& ANames, const std::vector<std::string>& AValues,
                    const char* AName) {
    for (size_t i = 0; i < ANames.size() && i < AValues.size(); ++i)
        if (ANames[i] == AName) return AValues[i];
    return std::string();
}

}  // namespace

void TMusicMetaInfoNode::TakeFrom(TBrowserManager* AManager) {
    BMContext = AManager ? AManager->Context() : nullptr;
    MITaskManager = AManager ? AManager->MITaskManager() : nullptr;
    MetaInfoManager = AManager ? AManager->MetaInfoManager() : nullptr;
}

TBrowserManager* TMusicMetaInfoNode::Manager() const {
    if (UserBrowser) return UserBrowser->BrowserManager();
    if (NavigateBrowser) return NavigateBrowser->BrowserManager();
    if (OffLineBrowser) return OffLineBrowser->BrowserManager();
    return nullptr;
}

void TMusicMetaInfoNode::SetToConfigNode(TUserBrowser* ABrowser, const std::string& ASongName,
                                         const std::string& ASingerName, const std::string& AMIKeyText) {
    UserBrowser = ABrowser;
    TakeFrom(ABrowser ? ABrowser->BrowserManager() : nullptr);
    FInfo->SetFromConfigLine(ASongName, ASingerName, AMIKeyText);
}

void TMusicMetaInfoNode::SetToParserNode(TNavigateBrowser* ABrowser, const std::string& ASongName,
                                         const std::string& ASingerName, const siftery::stEventOutput_t& ANodeEvent) {
    NavigateBrowser = ABrowser;
    TakeFrom(ABrowser ? ABrowser->BrowserManager() : nullptr);
    FInfo->SetFromEngineNode(ASongName, ASingerName, ANodeEvent);
}

void TMusicMetaInfoNode::SetToOffLineNode(TOffLineBrowser* ABrowser, const TMusicAllInfoData& AData,
                                          const TMIKey& AMIKey) {
    OffLineBrowser = ABrowser;
    NavigateBrowser = ABrowser ? ABrowser->ServerQueryBrowser : nullptr;
    TakeFrom(ABrowser ? ABrowser->BrowserManager() : nullptr);
    FInfo->SetFromAllInfoData(AData, AMIKey);
}

void TMusicMetaInfoNode::OnNodeCreate() {
    WriteLogFmt(kInfo, "(Node:%s) a new OnNodeCreated Event coming!<TMusicMetaInfoNode.OnNodeCreate>", FCaption.c_str());
    if (TBrowserManager* manager = Manager()) manager->AddSearchItem(FCaption, 2, this);
}

void TMusicMetaInfoNode::OnNodeDelete(bool& AAllow) {
    WriteLogFmt(kInfo, "(Node:%s) a new OnNodeDelete Event coming!<TMusicMetaInfoNode.OnNodeDelete>", FCaption.c_str());
    if (TBrowserManager* manager = Manager()) manager->RemoveSearchItem(FCaption, 2, this);
    AAllow = true;
}

int32_t TMusicMetaInfoNode::ReadParserNodeSongInfo(TNavigateBrowser* ABrowser, const uint8_t* AAccessCode,
                                                   std::string& ASongName, std::string& ASingerName) {
    if (ABrowser == nullptr) return -1;
    TGUISGTaskContext* context = ABrowser->TaskContext();
    if (context->HandleLockSiteInfo() != 0) return -1;
    char szValue[1025];
    uint32_t nLength = 0;
    // A node without a song level is no song.
    if (context->HandleGetNodeInfoVarByName(AAccessCode, "SongLevel", szValue, sizeof szValue, &nLength) != 0 ||
        context->HandleGetNodeInfoVarByName(AAccessCode, "SongName", szValue, sizeof szValue, &nLength) != 0) {
        context->HandleUnLockSiteInfo();
        return -1;
    }
    ASongName = szValue;
    ASingerName.clear();
    if (context->HandleGetNodeInfoVarByName(AAccessCode, "SingerName", szValue, sizeof szValue, &nLength) == 0)
        ASingerName = szValue;
    return context->HandleUnLockSiteInfo() == 0 ? 0 : -1;
}

void TMusicMetaInfoNode::ReadMusicInfoFromStrings(const std::vector<std::string>& ANames,
                                                  const std::vector<std::string>& AValues, TMusicAllInfoData& AData) {
    AData.SongName = ValueOf(ANames, AValues, "SongName");
    AData.SingerName = ValueOf(ANames, AValues, "SingerName");
    AData.DiscName = ValueOf(ANames, AValues, "DiscName");
    AData.NodeIdentity = "MI_Music";
}

std::string TMusicMetaInfoNode::BuildMusicCompressStr(const std::vector<std::string>& ANames,
                                                      const std::vector<std::string>& AValues,
                                                      const std::string& AMIKeyText) {
    return "MI_Music--" + AMIKeyText + "--" + ValueOf(ANames, AValues, "SongName") + "--" +
           ValueOf(ANames, AValues, "SingerName") + "--" + ValueOf(ANames, AValues, "DiscName");
}

void TMusicMetaInfoNode::ParseStrToMusicInfo(const std::string& AText, TMusicAllInfoData& AData) {
    if (IsBlank(AText)) {
        WriteLog(kError, "AMusicCompressStr is null!<TMusicMetaInfoNode.ParseStrToMusicInfo");
        return;
    }
    struct {
        std::string* Field;
        const char* Missing;
    } const fields[] = {
        {&AData.NodeIdentity, "NodeIdentity is null!<TMusicMetaInfoNode.ParseStrToMusicInfo"},
        {&AData.MIKeyStr, "MIKeyStr is null!<TMusicMetaInfoNode.ParseStrToMusicInfo"},
        {&AData.SongName, "SongName is null!<TMusicMetaInfoNode.ParseStrToMusicInfo>"},
        {&AData.SingerName, "SingerName is null!<TMusicMetaInfoNode.ParseStrToMusicInfo>"},
        {&AData.DiscName, "DiscName is null!<TMusicMetaInfoNode.ParseStrToMusicInfo>"},
    };
    size_t nStart = 0;
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        const bool bLast = i + 1 == sizeof fields / sizeof fields[0];
        size_t nEnd = bLast ? std::string::npos : AText.find("--", nStart);
        const std::string sField =
            nStart > AText.size() ? std::string() : AText.substr(nStart, nEnd == std::string::npos ? nEnd : nEnd - nStart);
        if (IsBlank(sField)) {
            WriteLog(kError, fields[i].Missing);
            return;
        }
        *fields[i].Field = sField;
        nStart = nEnd == std::string::npos ? AText.size() + 1 : nEnd + 2;
    }
}
