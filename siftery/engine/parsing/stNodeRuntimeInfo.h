#pragma once
// A runtime node's persistent record: stored whole in the site's runtime
// store and copied out to the program through the exports, so its byte
// layout is fixed (12,640 bytes). Texts are GBK, NUL-terminated in their
// field, zero after the text.

#include <cstddef>
#include <cstdint>

#include "include/SifteryApi.h"

// Completes the boundary header's declaration.
namespace siftery {

enum ENodeStatus : uint32_t {
    PG_NS_NEW = 0,
    PG_NS_GETPAGE = 1,
    PG_NS_PROCESSING = 2,
    PG_NS_ACTIONED = 3,
    PG_NS_FAILED = 4,
};

enum EExpandResult : uint32_t {
    SG_PG_PARTLY = 0,
    SG_PG_EXPANDED = 1,
    SG_PG_EXPANDFAIL = 2,
};

enum : uint32_t {
    SG_NODE_NAME_MAX_LEN = 256,
    SG_NODE_TEXT_MAX_LEN = 1024,
    SG_NODE_INFO_NUM = 10,
};

struct stNodeRuntimeInfo_t {
    uint32_t CurStatus;
    uint32_t uiChildNum;
    uint32_t ExpandResultCode;
    uint8_t AccessCode[SG_ACCESS_CODE_LEN];
    uint8_t ParentAccessCode[SG_ACCESS_CODE_LEN];
    uint8_t NodeCfgAccessCode[SG_ACCESS_CODE_LEN];
    char szName[SG_NODE_NAME_MAX_LEN + 1];
    char GuideURL[SG_NODE_TEXT_MAX_LEN + 1];
    uint8_t Reserved[2];
    uint32_t uiInfoNum;
    char InfoValue[SG_NODE_INFO_NUM][SG_NODE_TEXT_MAX_LEN + 1];
    char szHealthState[1026];
    int32_t iMetaInfoRuleIndex;
};
static_assert(sizeof(stNodeRuntimeInfo_t) == SG_NODE_RUNTIME_INFO_SIZE, "stNodeRuntimeInfo_t");
static_assert(offsetof(stNodeRuntimeInfo_t, AccessCode) == 12, "AccessCode");
static_assert(offsetof(stNodeRuntimeInfo_t, ParentAccessCode) == 32, "ParentAccessCode");
static_assert(offsetof(stNodeRuntimeInfo_t, NodeCfgAccessCode) == 52, "NodeCfgAccessCode");
static_assert(offsetof(stNodeRuntimeInfo_t, szName) == 72, "szName");
static_assert(offsetof(stNodeRuntimeInfo_t, GuideURL) == 329, "GuideURL");
static_assert(offsetof(stNodeRuntimeInfo_t, uiInfoNum) == 1356, "uiInfoNum");
static_assert(offsetof(stNodeRuntimeInfo_t, InfoValue) == 1360, "InfoValue");
static_assert(offsetof(stNodeRuntimeInfo_t, szHealthState) == 11610, "szHealthState");
static_assert(offsetof(stNodeRuntimeInfo_t, iMetaInfoRuleIndex) == 12636, "iMetaInfoRuleIndex");

}  // namespace siftery
