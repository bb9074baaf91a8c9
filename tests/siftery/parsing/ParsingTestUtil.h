#pragma once
// Fixtures of the runtime-store and runtime-tree tests: a small rule file, a
// connector stand-in that records what the tree tells it, and readers of the
// store file's raw bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CNodeRuntimeInfo.h"
#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfo.h"
#include "IRuntimeTreeOwner.h"
#include "ChechHealthParam.h"
#include "siftery/rules/RuleFileTestUtil.h"

namespace qvtest {

// Root -> Cat (two kinds of child: Song, auto-actioned health checks, and
// Leaf, an Expand with nothing to create) ; Manual is a manual kind.
inline std::string TreeSiteRules(uint32_t uiVersion = 3, const char* szIdentify = "TreeSite") {
    return std::string("[System]\nSiteIdentify=") + szIdentify +
           "\nVersion=" + std::to_string(uiVersion) +
           "\nRootNode=Root\n"
           "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=http://site.example/\nChild0=Cat\nChild1=Manual\n"
           "[Cat]\nRuntimeNodeName=cat\nNodeGenerateType=Normal\nAction=Expand\n"
           "GuideURL=http://site.example/cat\nChild0=Song\nChild1=Leaf\n"
           "[Song]\nRuntimeNodeName=song\nNodeGenerateType=Normal\nAction=CheckHealth\n"
           "AutoAction=TRUE\nGuideURL=http://site.example/song.mp3\n"
           "[Leaf]\nRuntimeNodeName=leaf\nNodeGenerateType=Normal\nAction=Expand\nAutoAction=TRUE\n"
           "[Manual]\nRuntimeNodeName=manual\nNodeGenerateType=Manual\nAction=Expand\nChild0="
           "Leaf2\n"
           "[Leaf2]\nRuntimeNodeName=leaf2\nNodeGenerateType=Normal\nAction=Expand\n";
}

inline std::unique_ptr<CSiteConfigInfo> LoadSite(const std::string& strDir,
                                                 const std::string& strRules,
                                                 const char* szIdentify = "TreeSite",
                                                 int32_t nStartup = 0) {
    std::string strPath = strDir + "/" + szIdentify + std::to_string(strRules.size()) + ".psr";
    if (!WriteRuleFile(strPath, strRules)) return nullptr;
    auto pSite = std::make_unique<CSiteConfigInfo>(szIdentify, nStartup);
    if (pSite->LoadFromFile(strPath.c_str()) != 0) return nullptr;
    return pSite;
}

// Finds a node kind by section name.
inline CNodeConfigInfo* FindKind(CNodeConfigInfo* p, const std::string& strName) {
    if (p == nullptr) return nullptr;
    if (p->GetSectionNameText() == strName) return p;
    for (uint32_t i = 0; i < p->GetChildCount(); ++i)
        if (CNodeConfigInfo* q = FindKind(p->GetChild(i), strName)) return q;
    return nullptr;
}

class CRecordingOwner : public siftery::IRuntimeTreeOwner {
public:
    int SendGetPageEvent(siftery::stChechHealthParam_t* pRequest) override {
        if (m_bRefusePages) return -1;
        m_vPages.push_back(pRequest);
        return 0;
    }
    int OnRuntimeNodeCreated(siftery::CNodeRuntimeInfo* pNode) override {
        m_vEvents.push_back({109, pNode, 0});
        return 0;
    }
    int OnRuntimeNodeActioned(siftery::CNodeRuntimeInfo* pNode) override {
        m_vEvents.push_back({110, pNode, static_cast<int>(pNode->GetExpandResultCode())});
        return 0;
    }
    int OnManualCreateChildActioned(siftery::CNodeRuntimeInfo* pNode, int nResult) override {
        m_vEvents.push_back({114, pNode, nResult});
        return 0;
    }
    int OnRuntimeNodeReleased(siftery::CNodeRuntimeInfo* pNode) override {
        m_vEvents.push_back({119, pNode, 0});
        return 0;
    }
    int OnSGSiteRegexExceptionAlarm() override {
        m_vEvents.push_back({117, nullptr, 0});
        return 0;
    }
    // Takes a sent request back, as the engine's PageReady does.
    std::unique_ptr<siftery::stChechHealthParam_t> TakePage(size_t i) {
        return std::unique_ptr<siftery::stChechHealthParam_t>(m_vPages.at(i));
    }
    int Count(uint32_t uiEvent) const {
        int n = 0;
        for (const auto& e : m_vEvents) n += e.uiEvent == uiEvent;
        return n;
    }

    struct stEvent_t {
        uint32_t uiEvent;
        siftery::CNodeRuntimeInfo* pNode;
        int nResult;
    };
    std::vector<stEvent_t> m_vEvents;
    std::vector<siftery::stChechHealthParam_t*> m_vPages;
    bool m_bRefusePages = false;
};

inline uint32_t U32At(const std::string& strBytes, size_t uiOffset) {
    uint32_t v = 0;
    if (uiOffset + 4 <= strBytes.size()) std::memcpy(&v, strBytes.data() + uiOffset, 4);
    return v;
}

// First blocks of the node list, following the next links in the file (at
// most 1000 steps).
inline std::vector<uint32_t> NodeListOf(const std::string& strBytes) {
    std::vector<uint32_t> v;
    for (uint32_t b = U32At(strBytes, 156); b != 0 && v.size() < 1000; b = U32At(strBytes, b + 8))
        v.push_back(b);
    return v;
}

// The same list walked backwards from the last node through the prior links.
inline std::vector<uint32_t> NodeListBackwards(const std::string& strBytes) {
    std::vector<uint32_t> v;
    for (uint32_t b = U32At(strBytes, 160); b != 0 && v.size() < 1000; b = U32At(strBytes, b + 4))
        v.insert(v.begin(), b);
    return v;
}

// The name in a node's record (first block's data area at +20, szName at +72).
inline std::string NameAt(const std::string& strBytes, uint32_t uiBlock) {
    size_t at = uiBlock + 20 + 72;
    if (at >= strBytes.size()) return "";
    return std::string(strBytes.c_str() + at);
}

}  // namespace qvtest
