#pragma once
// The parsing worker's working storage, made once per worker thread and
// reused by every event. Only the parts that runtime nodes and the tree use
// directly are here; the variable language and the page expansion add theirs.

#include <cstdint>

#include "CParsingEvent.h"
#include "stNodeRuntimeInfo.h"

namespace siftery {

struct stChechHealthParam_t;

class CParsingWorkerContext {
public:
    // The node being made, or the node whose record is read.
    stNodeRuntimeInfo_t m_stNodeInfo = {};
    // Records of other nodes read by variables.
    stNodeRuntimeInfo_t m_stOtherNodeInfo = {};
    // Starts children's automatic actions.
    CParsingEvent m_stSpareEvent = {};
    // Set while a PageReady event is handled.
    stChechHealthParam_t* m_pCurPage = nullptr;
    const char* m_pszCurPageText = nullptr;

    void ClearCurPage() {
        m_pCurPage = nullptr;
        m_pszCurPageText = nullptr;
    }
};

}  // namespace siftery
