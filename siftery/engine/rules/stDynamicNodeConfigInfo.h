#pragma once
// The program's replacement of the metadata rules of node kinds, handed over
// through the library boundary. Byte layout fixed: 5,396 bytes.

#include <cstdint>

enum { SG_MAX_META_INFO_RULE_NUM = 10 };

struct stDynamicNodeConfigInfo_t {
    char szMetaInfoTypeID[260];                            // NUL-terminated, at most 256 characters
    uint32_t uiMetaInfoRuleNum;                            // 0..10
    char szMetaInfoRules[SG_MAX_META_INFO_RULE_NUM][513];  // each NUL-terminated
};
static_assert(sizeof(stDynamicNodeConfigInfo_t) == 5396, "boundary record size");
