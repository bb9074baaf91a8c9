#include "quaverly/navigation/TOffLineBrowser.h"

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/navigation/TGlobalGuideNode.h"

TDateTime TOffLineBrowser::GetReferOffLineNodeLastUpdateTime(TGlobalGuideNode* ANode) {
    if (ANode == nullptr) return 0;
    TNotifyTreeNode* node = FOffLineTree.FindNode(ANode->Key());
    if (node == nullptr) {
        WriteLogFmt(2, "(Node:%s) can not found in OffLineTree!<TOffLineBrowser.GetReferOffLineNodeLastUpdateTime>",
                    ANode->Key().c_str());
        return 0;
    }
    return node->LastUpdateTime;
}

void TOffLineBrowser::UpdateOffLineData(const std::string& AKey, const std::vector<std::string>& /*ASongs*/,
                                        int32_t /*AChildType*/, TDateTime AUpdateTime) {
    // Only the time for now; the song files come with the offline cache.
    if (TNotifyTreeNode* node = FOffLineTree.FindNode(AKey)) node->LastUpdateTime = AUpdateTime;
}
