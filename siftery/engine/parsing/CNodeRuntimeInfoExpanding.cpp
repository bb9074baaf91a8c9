// Page expansion of a runtime node. Until it is in place an Expand page
// cannot be processed: the node fails its action and is reported as such.
#include "CNodeRuntimeInfo.h"
#include "log/CLogger.h"

namespace siftery {

int CNodeRuntimeInfo::ProcessExpanding(stChechHealthParam_t* pPage,
                                       CParsingWorkerContext* pWorkerContext) {
    if (pPage == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pNodeGetPageContext is "
               "NULL<CNodeRuntimeInfo::ProcessExpanding>");
        return -1;
    }
    if (pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext is "
               "NULL<CNodeRuntimeInfo::ProcessExpanding>");
        return -1;
    }
    return -1;
}

}  // namespace siftery
