#pragma once
// CKRSPropNameList: the property names of a query (commands 100 and 140),
// each one item of the field's tag, at most N names of 32 characters. Used on
// one thread at a time.

#include <cstdint>
#include <cstring>

#include "CKRSMsgContent.h"

template <uint32_t N>
class CKRSPropNameList {
public:
    static const uint32_t CAPACITY = N;
    // Appends the name cut to 32 characters; -1 when full.
    int Add(const char* szName) {
        if (m_uiCount >= N) return -1;
        CopyText(m_aszNames[m_uiCount++], szName, KRS_PROPNAME_MAX);
        return 0;
    }
    uint32_t GetCount() const { return m_uiCount; }
    const char* GetName(uint32_t uiIndex) const {
        return uiIndex < m_uiCount ? m_aszNames[uiIndex] : nullptr;
    }
    void Clear() {
        m_uiCount = 0;
        for (uint32_t i = 0; i < N; ++i) m_aszNames[i][0] = '\0';
    }

    // Reads every item of the tag; a name beyond the capacity fails with the
    // limit's name (szLimitName) before it is stored.
    int ParseForTag(uint32_t uiTag, CMsgContent* pOwner, const char* szLimitName) {
        Clear();
        uint32_t uiLength = 0;
        uint8_t* pValue = nullptr;
        int nFound = pOwner->m_Msg.GetByTag(uiTag, &uiLength, &pValue);
        while (nFound == 0) {
            if (m_uiCount >= N) {
                pOwner->SetErrorText("Parsing PropNameList failed, exceed limit %s=%u", szLimitName,
                                     N);
                return -1;
            }
            if (uiLength > KRS_PROPNAME_MAX) {
                pOwner->SetErrorText("Parsing PropNameList failed");
                return -1;
            }
            memcpy(m_aszNames[m_uiCount], pValue, uiLength);
            m_aszNames[m_uiCount++][uiLength] = '\0';
            nFound = pOwner->m_Msg.GetNextBySameTag(uiTag, &uiLength, &pValue);
        }
        return 0;
    }

    int BuildForTag(uint32_t uiTag, CMsgContent* pOwner) const {
        for (uint32_t i = 0; i < m_uiCount; ++i) {
            const char* szName = m_aszNames[i];
            if (pOwner->m_Msg.SetTagValue(uiTag, uint32_t(strnlen(szName, KRS_PROPNAME_MAX)),
                                          szName) != 0) {
                pOwner->SetErrorText("Build PropNameList[%s] failed", szName);
                return -1;
            }
        }
        return 0;
    }

private:
    uint32_t m_uiCount = 0;
    char m_aszNames[N][KRS_PROPNAME_MAX + 1] = {};
};
