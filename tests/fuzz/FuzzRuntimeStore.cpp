// A site's runtime store file as it is found on disk (left by an earlier run,
// or a backup copy), opened as the store and rebuilt into the runtime tree.
// Byte 0: bit 0 clear -> the rest is the whole file image; set -> the rest
// patches a sound store of six nodes (one of them destroyed, so the free list
// is in use): items of six bytes, a 16-bit word index (the offset is four
// times it, modulo the file size) and the 32-bit value written there.
// Bit 1 set: after the rebuild a node is created under the root, the root's
// first child and its subtree are destroyed, and the tree is rebuilt again.
//
// Checks beyond the sanitizers (and the time-out, which catches a loop): every
// registered node sits in its own registry slot and is found by its
// AccessCode, and no node is its own ancestor.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "CNodeRuntimeInfo.h"
#include "CParsingWorkerContext.h"
#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "FuzzQuietLog.h"
#include "IRuntimeTreeOwner.h"
#include "ChechHealthParam.h"
#include "siftery/rules/RuleFileTestUtil.h"
#include "support/TempDir.h"

using namespace siftery;

namespace {

class CQuietOwner : public IRuntimeTreeOwner {
public:
    int SendGetPageEvent(stChechHealthParam_t*) override { return -1; }
    int OnRuntimeNodeCreated(CNodeRuntimeInfo*) override { return 0; }
    int OnRuntimeNodeActioned(CNodeRuntimeInfo*) override { return 0; }
    int OnManualCreateChildActioned(CNodeRuntimeInfo*, int) override { return 0; }
    int OnRuntimeNodeReleased(CNodeRuntimeInfo*) override { return 0; }
    int OnSGSiteRegexExceptionAlarm() override { return 0; }
};

qvtest::TempDir* g_pDir = nullptr;
CSiteConfigInfo* g_pSite = nullptr;
CParsingWorkerContext* g_pWorker = nullptr;
std::string g_strStore;
std::string g_strBase;  // the sound store's bytes

const char kRules[] =
    "[System]\nSiteIdentify=FuzzSite\nVersion=3\nRootNode=Root\n"
    "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\nChild0=Cat\nChild1="
    "Manual\n"
    "[Cat]\nRuntimeNodeName=cat\nNodeGenerateType=Normal\nAction=Expand\nChild0=Song\n"
    "[Song]\nRuntimeNodeName=song\nNodeGenerateType=Normal\nAction=CheckHealth\nAutoAction=TRUE\n"
    "[Manual]\nRuntimeNodeName=manual\nNodeGenerateType=Manual\nAction=Expand\n";

CNodeConfigInfo* Kind(const char* szName) {
    CNodeConfigInfo* pRoot = g_pSite->GetRootNode();
    if (std::strcmp(szName, "Root") == 0) return pRoot;
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
        CNodeConfigInfo* p = pRoot->GetChild(i);
        if (p->GetSectionNameText() == szName) return p;
        for (uint32_t j = 0; j < p->GetChildCount(); ++j)
            if (p->GetChild(j)->GetSectionNameText() == szName) return p->GetChild(j);
    }
    return nullptr;
}

bool WriteStore(const std::string& strData) {
    FILE* pFile = std::fopen(kitholm::NativePath(g_strStore).c_str(), "wb");
    if (pFile == nullptr) return false;
    bool bOk = std::fwrite(strData.data(), 1, strData.size(), pFile) == strData.size();
    return std::fclose(pFile) == 0 && bOk;
}

void CheckTree(const CSiteRuntimeInfo& tree) {
    const uint32_t uiCount = tree.GetNodeCount();
    for (uint32_t i = 0; i < uiCount; ++i) {
        CNodeRuntimeInfo* p = tree.GetNodeAt(i);
        if (p == nullptr || p->m_uiRegistryIndex != i) __builtin_trap();
        if (tree.GetNodeByAccessCode(p->GetAccessCode()) == nullptr) __builtin_trap();
        uint32_t uiSteps = 0;
        for (CNodeRuntimeInfo* q = p->GetParentNode(); q != nullptr; q = q->GetParentNode())
            if (++uiSteps > uiCount || q == p) __builtin_trap();
    }
}

void BuildBase() {
    std::remove(kitholm::NativePath(g_strStore).c_str());
    CQuietOwner owner;
    CSiteRuntimeInfoFile store(g_strStore, g_pSite, 0xFFFFFFFFu);
    if (store.Open() != 0) __builtin_trap();
    CSiteRuntimeInfo tree(&owner, g_pSite, &store);
    CNodeRuntimeInfo* pRoot = tree.CreateRootNodeRuntimeInstance(nullptr, g_pWorker);
    CNodeRuntimeInfo* pCat =
        tree.CreateNodeRuntimeInstance(pRoot, Kind("Cat"), nullptr, nullptr, g_pWorker);
    CNodeRuntimeInfo* pGone =
        tree.CreateNodeRuntimeInstance(pRoot, Kind("Cat"), nullptr, nullptr, g_pWorker);
    tree.CreateNodeRuntimeInstance(pCat, Kind("Song"), nullptr, nullptr, g_pWorker);
    tree.CreateNodeRuntimeInstance(pCat, Kind("Song"), nullptr, nullptr, g_pWorker);
    tree.CreateNodeRuntimeInstance(pRoot, Kind("Manual"), nullptr, nullptr, g_pWorker);
    if (pGone == nullptr) __builtin_trap();
    pGone->DetachFromParent();
    tree.DestroyRuntimeInstance(pGone);
    store.Close();
    g_strBase = qvtest::ReadBytes(kitholm::NativePath(g_strStore));
    if (g_strBase.size() < SRI_FILE_HEADER_SIZE + 6 * 4 * SRI_BLOCK_SIZE) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pDir = new qvtest::TempDir();
    std::string strRules = *g_pDir / "FuzzSite.psr";
    if (!qvtest::WriteRuleFile(strRules, kRules)) __builtin_trap();
    g_pSite = new CSiteConfigInfo("FuzzSite", 0);
    if (g_pSite->LoadFromFile(strRules.c_str()) != 0) __builtin_trap();
    g_pWorker = new CParsingWorkerContext();
    g_strStore = *g_pDir / "FuzzSite.sri";
    BuildBase();
    std::atexit([] {
        delete g_pWorker;
        delete g_pSite;
        delete g_pDir;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t ucMode = data[0];
    ++data;
    --size;
    std::string strImage;
    if (ucMode & 1) {
        strImage = g_strBase;
        for (size_t i = 0; i + 6 <= size; i += 6) {
            uint16_t uiWord;
            std::memcpy(&uiWord, data + i, 2);
            size_t at = (size_t{uiWord} * 4) % (strImage.size() - 3);
            std::memcpy(&strImage[at], data + i + 2, 4);
        }
    } else {
        strImage.assign(reinterpret_cast<const char*>(data), size);
    }
    if (!WriteStore(strImage)) return 0;

    CQuietOwner owner;
    // Never expired: the fuzzer reaches the lists, not the truncation.
    CSiteRuntimeInfoFile store(g_strStore, g_pSite, 0xFFFFFFFFu);
    if (store.Open() != 0) return 0;
    CSiteRuntimeInfo tree(&owner, g_pSite, &store);
    tree.RebuildNodeRuntimeInfoFromStorage();
    CheckTree(tree);
    for (uint32_t i = 0; i < tree.GetNodeCount(); ++i)
        tree.GetNodeAt(i)->GetNodeInfo(&g_pWorker->m_stOtherNodeInfo);
    if (!(ucMode & 2)) return 0;

    CNodeRuntimeInfo* pRoot = tree.GetRootNodeRuntimeInfo();
    if (pRoot != nullptr) {
        tree.CreateNodeRuntimeInstance(pRoot, Kind("Cat"), nullptr, nullptr, g_pWorker);
        if (pRoot->GetChildCount() > 0) {
            CParsingEvent ev = {};
            ev.m_uiEventType = PE_MANUAL_DESTROY_NODE;
            std::memcpy(ev.m_AccessCode, pRoot->GetChildNode(0)->GetAccessCode(),
                        SG_ACCESS_CODE_LEN);
            tree.ProcessManualDestroyNodeEvent(&ev, g_pWorker);
        }
    } else {
        tree.CreateRootNodeRuntimeInstance(nullptr, g_pWorker);
    }
    CheckTree(tree);
    tree.RebuildNodeRuntimeInfoFromStorage();
    CheckTree(tree);
    return 0;
}
