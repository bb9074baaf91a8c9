/*
 * Passes a task's song to the category manager on a status update once its mandatory download is
 * finished; a null task or song is ignored.
 */
#include "quaverly/category/TCMInheritDTAContext.h"

#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/mitask/TMITask.h"

TCMInheritDTAContext::TCMInheritDTAContext(TCategoryManager* AOwner, TDownloadingTaskAgent* AAgent)
    : TDTAContext(AAgent), Owner(AOwner) {}

void TCMInheritDTAContext::OnMITaskStatusUpdate(TMITask* ATask) {
    TMetaInfo* pItem = ATask != nullptr ? ATask->MetaInfo : nullptr;
    if (pItem != nullptr && pItem->IsMandatoryDownloadFinished()) Owner->FileMetaInfo(pItem);
}
