// The variable evaluator of the runtime tree. Until the variable language is
// in place only constant formats evaluate: a format with an empty variable
// list is the value itself; any variable fails the evaluation.
#include <cstring>

#include "CSiteRuntimeInfo.h"
#include "log/CLogger.h"

namespace siftery {

int CSiteRuntimeInfo::CalcVarValue(const char* pszFormat, const char* pszVarList,
                                   CalcVarValueContext* /*pContext*/, char* pOut,
                                   uint32_t uiOutSize) {
    if (pOut == nullptr || uiOutSize == 0) return -1;
    pOut[0] = '\0';
    if (pszVarList != nullptr && pszVarList[0] != '\0') {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't evaluate variable list %s<CSiteRuntimeInfo::CalcVarValue>", pszVarList);
        return -1;
    }
    size_t n = pszFormat ? strnlen(pszFormat, uiOutSize - 1) : 0;
    std::memcpy(pOut, pszFormat ? pszFormat : "", n);
    pOut[n] = '\0';
    return 0;
}

int CSiteRuntimeInfo::MatchMetaInfoRule(CalcVarValueContext* /*pContext*/) {
    return -1;
}

}  // namespace siftery
