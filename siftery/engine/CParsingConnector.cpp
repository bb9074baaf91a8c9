/*
 * Gives each operation of a connector a fixed answer: opening, node commands and node reads return
 * SG_FAIL, IsRootNode returns false, and closing and locking do nothing. Output parameters are
 * never written, so a caller must not read them after a call. PageReady is the exception, because
 * it has a request to free.
 */
#include "CParsingConnector.h"

#include "ChechHealthParam.h"

namespace siftery {

CParsingConnector::CParsingConnector(CSGTask* pOwnerTask) : m_pOwnerTask(pOwnerTask) {}

CParsingConnector::~CParsingConnector() {
    Close();
}

int CParsingConnector::Open(const char*, const char*, int32_t) {
    return SG_FAIL;
}

void CParsingConnector::Close() {}

int CParsingConnector::CreateRootNode(const char*) {
    return SG_FAIL;
}

int CParsingConnector::ExpandNode(const uint8_t*, const char*) {
    return SG_FAIL;
}

int CParsingConnector::WalkAllNodeChild(const uint8_t*) {
    return SG_FAIL;
}

int CParsingConnector::ManualCreateChild(const uint8_t*, const char*, const char*) {
    return SG_FAIL;
}

int CParsingConnector::ManualDestroyNode(const uint8_t*) {
    return SG_FAIL;
}

int CParsingConnector::ManualDestroyAllChildNode(const uint8_t*) {
    return SG_FAIL;
}

// The request belongs to the connector from the moment of the call, so the caller must neither use
// nor delete it afterwards. Deleting it needs the complete type from ChechHealthParam.h.
int CParsingConnector::PageReady(stChechHealthParam_t* pRequest) {
    delete pRequest;
    return 0;
}

void CParsingConnector::LockSiteInfo() {}

void CParsingConnector::UnLockSiteInfo() {}

bool CParsingConnector::IsRootNode(const uint8_t*) {
    return false;
}

int CParsingConnector::GetNodeRuntimeInfoByAccessCode(const uint8_t*, stNodeRuntimeInfo_t*) {
    return SG_FAIL;
}

int CParsingConnector::GetChildNodeRuntimeInfoByAccessCode(const uint8_t*, uint32_t,
                                                           stNodeRuntimeInfo_t*) {
    return SG_FAIL;
}

int CParsingConnector::GetNodeRuntimeInfoVarByName(const uint8_t*, const char*, char*, uint32_t,
                                                   uint32_t*) {
    return SG_FAIL;
}

int CParsingConnector::SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t*) {
    return SG_FAIL;
}

}  // namespace siftery
