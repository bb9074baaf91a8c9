#pragma once
// One unit of work for the parsing worker: a node command from the program
// or a fetched page. A block of the parsing event pool, cleared before it is
// filled; the texts are heap copies owned by the event.

#include <cstdint>

#include "SifteryApi.h"

namespace siftery {

struct stChechHealthParam_t;

enum EParsingEventType : uint32_t {
    PE_EXPAND = 0,
    PE_PAGE_READY = 1,
    PE_MANUAL_CREATE_CHILD = 2,
    PE_WALK_ALL_NODE_CHILD = 3,
    PE_MANUAL_DESTROY_NODE = 4,
    PE_MANUAL_DESTROY_ALL_CHILD = 5,
    PE_CHECK_PSR_UPGRADE = 6,  // send the rule-file upgrade request
    PE_TAKE_HELD_PAGES = 7,    // no site: wakes the worker for the pages held beside its queue
};

struct CParsingEvent {
    uint32_t m_uiEventType;
    char m_szSiteIdentify[129];
    uint8_t m_AccessCode[SG_ACCESS_CODE_LEN];  // all zero asks for the root
    uint8_t m_Reserved[3];
    char* m_pszInputVar;                   // Expand, ManualCreateChild; may be null
    stChechHealthParam_t* m_pPageRequest;  // PageReady
    char* m_pszChildNodeCfgName;           // ManualCreateChild
};

}  // namespace siftery
