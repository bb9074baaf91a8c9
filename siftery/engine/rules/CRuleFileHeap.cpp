#include "CRuleFileHeap.h"

#include <cstring>
#include <vector>

#include "CEncodedIniImpExp.h"
#include "log/CLogger.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"

CRuleFileHeap::CRuleFileHeap() = default;

CRuleFileHeap::~CRuleFileHeap() = default;

int CRuleFileHeap::Open() {
    return open(16);
}

int CRuleFileHeap::Import(const char* szFileName) {
    m_strFileName = szFileName ? szFileName : "";
    if (szFileName != nullptr) {
        // A pipe or a device has no size to bound, and reading one may never end.
        if (kitholm::PathExists(szFileName) && !kitholm::FileExists(szFileName)) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) %s is not a regular file <CRuleFileHeap::Import>",
                   szFileName);
            return -1;
        }
        const int64_t llSize = kitholm::FileSize(szFileName);
        const int64_t llMax = static_cast<int64_t>(RULE_FILE_MAX_TEXT_BYTES) *
                              (IsPlainIniFileName(szFileName) ? 1 : 9);
        if (llSize > llMax) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s is %lld bytes, more than a rule file may hold (%lld) "
                   "<CRuleFileHeap::Import>",
                   szFileName, static_cast<long long>(llSize), static_cast<long long>(llMax));
            return -1;
        }
    }
    CEncodedIniImpExp importer(*this);
    return importer.import_config(szFileName);
}

int CRuleFileHeap::open_section(const ACE_Configuration_Section_Key& base,
                                const ACE_TCHAR* sub_section, bool create,
                                ACE_Configuration_Section_Key& result) {
    if (!create || sub_section == nullptr)
        return ACE_Configuration_Heap::open_section(base, sub_section, create, result);
    // The whole path the section would have: ACE's plain reader opens a path
    // part by part from the section before, so each part alone stays short.
    auto* pBase = dynamic_cast<ACE_Configuration_Section_Key_Heap*>(get_internal_key(base));
    const size_t nBasePath =
        pBase != nullptr && pBase->path_ != nullptr ? std::strlen(pBase->path_) : 0;
    const size_t nPath = nBasePath + (nBasePath != 0 ? 1 : 0) + std::strlen(sub_section);
    if (nPath > RULE_FILE_MAX_SECTION_PATH) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s names a section path of %zu characters, more than the %u it could be "
               "opened by <CRuleFileHeap::open_section>",
               m_strFileName.c_str(), nPath, static_cast<unsigned>(RULE_FILE_MAX_SECTION_PATH));
        return -1;
    }
    // A probe of its own: the caller's result may be its base.
    ACE_Configuration_Section_Key existing;
    if (ACE_Configuration_Heap::open_section(base, sub_section, false, existing) == 0) {
        result = existing;
        return 0;
    }
    // The parts of the path past its longest existing beginning are what a
    // creation adds: found by halving, a beginning existing only where every
    // shorter one does.
    std::vector<size_t> vEnds;
    const size_t nLength = std::strlen(sub_section);
    for (size_t i = 0; i < nLength; ++i)
        if (sub_section[i] == '\\') vEnds.push_back(i);
    vEnds.push_back(nLength);
    size_t nExisting = 0, nMissing = vEnds.size();
    while (nMissing - nExisting > 1) {
        const size_t nMid = (nExisting + nMissing) / 2;
        const std::string strBeginning(sub_section, vEnds[nMid - 1]);
        if (ACE_Configuration_Heap::open_section(base, strBeginning.c_str(), false, existing) == 0)
            nExisting = nMid;
        else
            nMissing = nMid;
    }
    const uint32_t uiNew = static_cast<uint32_t>(vEnds.size() - nExisting);
    if (m_uiSections + uiNew > RULE_FILE_MAX_SECTIONS) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) %s has more than %u sections <CRuleFileHeap::open_section>",
               m_strFileName.c_str(), static_cast<unsigned>(RULE_FILE_MAX_SECTIONS));
        return -1;
    }
    const int nResult = ACE_Configuration_Heap::open_section(base, sub_section, true, result);
    if (nResult == 0) m_uiSections += uiNew;
    return nResult;
}

int CRuleFileHeap::set_string_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                    const ACE_TString& value) {
    auto* pKey = dynamic_cast<ACE_Configuration_Section_Key_Heap*>(get_internal_key(key));
    if (pKey == nullptr || name == nullptr)
        return ACE_Configuration_Heap::set_string_value(key, name, value);
    if (m_pLastKeys == nullptr || m_strLastPath != pKey->path_) {
        m_strLastPath = pKey->path_;
        m_pLastKeys = &m_mapKeys[kitholm::AsciiLowered(m_strLastPath)];
    }
    SSectionKeys& keys = *m_pLastKeys;
    if (keys.pNames == nullptr && ++keys.uiSets > RULE_FILE_MAX_KEYS_PER_SECTION) {
        keys.pNames = std::make_unique<std::unordered_set<std::string>>();
        ACE_TString strName;
        VALUETYPE type;
        for (int i = 0; enumerate_values(key, i, strName, type) == 0; ++i)
            keys.pNames->insert(strName.c_str());
    }
    if (keys.pNames != nullptr && keys.pNames->count(name) == 0) {
        if (keys.pNames->size() >= RULE_FILE_MAX_KEYS_PER_SECTION) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) section %s of %s has more than %u keys <CRuleFileHeap::set_string_value>",
                   pKey->path_, m_strFileName.c_str(),
                   static_cast<unsigned>(RULE_FILE_MAX_KEYS_PER_SECTION));
            return -1;
        }
        keys.pNames->insert(name);
    }
    return ACE_Configuration_Heap::set_string_value(key, name, value);
}
