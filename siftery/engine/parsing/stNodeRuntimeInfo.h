#pragma once
// A runtime node's persistent record: stored whole in the site's runtime
// store and copied out to the program through the exports, so its byte
// layout is fixed (12,640 bytes). Texts are GBK, NUL-terminated in their
// field, zero after the text.

#include <cstddef>
#include <cstdint>

#include "SifteryApi.h"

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

// The record itself is part of the boundary (SifteryApi.h).

}  // namespace siftery
