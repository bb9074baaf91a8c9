#include "CRegexpContext.h"

namespace rxfrozen {

namespace {
// Stacks start with room for 8 entries and grow by doubling.
constexpr size_t kInitialEntries = 8;
}  // namespace

CRegexpContext::CRegexpContext() {
    m_vBacktrack.reserve(kInitialEntries);
    m_vCaptures.reserve(kInitialEntries);
    m_vGroupMap.reserve(kInitialEntries);
}

CRegexpContext::~CRegexpContext() = default;

}  // namespace rxfrozen
