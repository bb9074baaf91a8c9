#include "quaverly/navigation/TKRSServerTalk.h"

TKRSServerTalk::TKRSServerTalk(TMetaInfoManager* AManager, bool AUploadOff, TKRSBinding* ABinding)
    : FMetaInfoManager(AManager), FUploadOff(AUploadOff), FBinding(ABinding) {}

TKRSServerTalk::~TKRSServerTalk() = default;

void TKRSServerTalk::InsertMetaInfo(const std::string& /*AMIKeyText*/) {}

TKRSUploadStatus TKRSServerTalk::ProcessOnIdle() {
    return FStatus;
}
