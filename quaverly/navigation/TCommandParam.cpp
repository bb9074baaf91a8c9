/*
 * Fills and reads a typed command record. Setters that carry data write the type together with the
 * fields belonging to it, and the getters hand those fields out only while the type matches, so a
 * receiver can try one without checking the type first. TakeSearch moves its texts out instead of
 * copying them.
 */
#include "quaverly/navigation/TCommandParam.h"

#include "platform/CodePage.h"

void TCommandParam::SetEngineActioned(const std::string& ANodeKey, int32_t AResult) {
    Reset();
    CommandType = kEngineActioned;
    NodeKey = ANodeKey;
    Result = AResult;
}

void TCommandParam::SetServerActioned(int32_t AResult, TDateTime AUpdateTime) {
    // Clears only type and result. Texts of an earlier command stay in their fields, and the type
    // tests in the getters keep them from being handed out as current.
    Reset();
    CommandType = kServerActioned;
    Result = AResult;
    UpdateTime = AUpdateTime;
}

void TCommandParam::SetSiteRootActioned(const std::string& ASiteIdentify, int32_t AResult) {
    Reset();
    CommandType = kSiteRootActioned;
    SiteIdentify = ASiteIdentify;
    Result = AResult;
}

void TCommandParam::SetSearch(const std::string& ASearchText, const std::string& ASearchRootName) {
    CommandType = kSearch;
    SearchText = ASearchText;
    SearchRootName = ASearchRootName;
}

bool TCommandParam::GetEngineActioned(std::string& ANodeKey, int32_t& AResult) const {
    if (CommandType != kEngineActioned) return false;
    ANodeKey = NodeKey;
    AResult = Result;
    return true;
}

bool TCommandParam::GetSiteRootActioned(std::string& ASiteIdentify, int32_t& AResult) const {
    if (CommandType != kSiteRootActioned) return false;
    ASiteIdentify = SiteIdentify;
    AResult = Result;
    return true;
}

void TCommandParam::GetServerActioned(int32_t& AResult, TDateTime& AUpdateTime) const {
    if (CommandType != kServerActioned) return;
    AResult = Result;
    AUpdateTime = UpdateTime;
}

void TCommandParam::TakeSearch(std::string& ASearchText, std::string& ASearchRootName) {
    if (CommandType != kSearch) return;
    ASearchText = std::move(SearchText);
    ASearchRootName = std::move(SearchRootName);
    // A moved-from string has unspecified content, hence the clears. The type stays kSearch, so a
    // second take gives two empty texts.
    SearchText.clear();
    SearchRootName.clear();
}

std::string TCommandParam::GetCommandText() const {
    // Stays for kNone and for unlisted numbers such as 5.
    const char* text = "未知操作类型";
    switch (CommandType) {
        case kEngineActioned: text = "引擎层的Action操作完成"; break;
        case kServerActioned: text = "服务器层的Action操作完成"; break;
        case kExpand: text = "界面层的展开操作"; break;
        case kDownload: text = "界面层的下载任务操作"; break;
        case kExecute: text = "界面层的执行操作"; break;
        case kDelete: text = "界面层的删除操作"; break;
        case kWrongSong: text = "界面层的货不对版操作"; break;
        case kPause: text = "界面层的暂停任务操作"; break;
        case kSearch: text = "界面层的搜索操作"; break;
        case kSiteRootActioned: text = "根节点Actioned通知"; break;
        default: break;
    }
    return kitholm::Utf8ToGbk(text);
}
