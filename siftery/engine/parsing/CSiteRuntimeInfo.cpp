/*
 * Keeps one site's tree of runtime nodes in step in memory and in the store. Nodes stand in a flat
 * list, an index leads from an access code to a list slot, and parent links form the tree;
 * creation and removal must change all of these together. A new node has its values calculated, is
 * written to the store, attached, registered and then announced to the owner. When the store
 * refuses for want of room, the song list opened longest ago loses its children. The event
 * handlers find their node by access code, and a rebuild loads all nodes before it links them.
 */
#include "CSiteRuntimeInfo.h"

#include <cstring>
#include <new>

#include "CNodeConfigInfo.h"
#include "CNodeRuntimeInfo.h"
#include "CParsingEvent.h"
#include "CParsingWorkerContext.h"
#include "CSiteConfigInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "IRuntimeTreeOwner.h"
#include "RuleText.h"
#include "hash/SHA1.h"
#include "log/CLogger.h"

namespace siftery {

namespace {

const char* SiteIdOf(const CSiteConfigInfo* pSite) {
    // Serves the log lines: a null site gives an empty name, so that error paths need no check of
    // their own.
    return pSite ? pSite->GetSiteIdentify().c_str() : "";
}

// A node with something under way: its page is out or being expanded, or it
// waits for its auto-actioned children.
bool IsUnderWay(const CNodeRuntimeInfo* pNode) {
    const uint32_t uiStatus = pNode->GetCurStatus();
    return uiStatus == PG_NS_GETPAGE || uiStatus == PG_NS_PROCESSING ||
           pNode->GetPageContext() != nullptr;
}

// True when nothing is under way in the node's subtree, itself included.
bool SubtreeIdle(CNodeRuntimeInfo* pTop) {
    // The nodes still to be looked at are kept in a vector instead of by recursion, so a deep tree
    // costs heap and not call stack.
    std::vector<CNodeRuntimeInfo*> vPending{pTop};
    while (!vPending.empty()) {
        CNodeRuntimeInfo* p = vPending.back();
        vPending.pop_back();
        if (IsUnderWay(p)) return false;
        for (uint32_t i = 0; i < p->GetChildCount(); ++i) vPending.push_back(p->GetChildNode(i));
    }
    return true;
}

// Song lists are let go this many children at a time, the site lock let go
// in between, so that the program's reads wait no longer than that.
constexpr uint32_t kReleaseStride = 256;

}  // namespace

// A node's code is the SHA-1 of its parent's code, written as hex text, followed by its own name.
// The names on the path from the root thus decide it, and the same path gives the same code again
// after a restart. A root has no parent and takes zero bytes in its place. Siblings of one name
// get one code, which is why RegisterNode counts the nodes of a code.
void MakeRuntimeAccessCode(const uint8_t* pParentCode, const char* szName,
                           uint8_t pOut[SG_ACCESS_CODE_LEN]) {
    static const uint8_t kZero[SG_ACCESS_CODE_LEN] = {};
    char szHex[2 * SG_ACCESS_CODE_LEN + 1];
    SHA1DigestToHex(pParentCode ? pParentCode : kZero, szHex);
    // The 20 bytes of a SHA-1 give 40 digits; the length is passed so that exactly these go into
    // the hash, without the extra byte of the buffer.
    std::string strText(szHex, 2 * SG_ACCESS_CODE_LEN);
    if (szName != nullptr) strText += szName;
    SHA1Digest(strText.data(), strText.size(), pOut);
}

std::string AccessCodeToHex(const uint8_t* pCode) {
    char szHex[2 * SG_ACCESS_CODE_LEN + 1];
    SHA1DigestToHex(pCode, szHex);
    return std::string(szHex, 2 * SG_ACCESS_CODE_LEN);
}

CSiteRuntimeInfo::CSiteRuntimeInfo(IRuntimeTreeOwner* pOwnerConnector,
                                   CSiteConfigInfo* pSiteConfigInfo,
                                   CSiteRuntimeInfoFile* pSiteInfoStorage)
    : m_pOwnerConnector(pOwnerConnector),
      m_pSiteConfigInfo(pSiteConfigInfo),
      m_pSiteInfoStorage(pSiteInfoStorage) {
    // This only saves rehashing while a large tree is loaded; the index grows past it when needed.
    m_pNodeIndexMap.reserve(4096);
}

CSiteRuntimeInfo::~CSiteRuntimeInfo() {
    DropAllNodesInMemory();
}

// Frees the nodes but does not ask the store to destroy their records, unlike
// DestroyRuntimeInstance, so a later rebuild can read them again. The index and the opened song
// lists refer to the nodes freed here and must be emptied with them.
void CSiteRuntimeInfo::DropAllNodesInMemory() {
    // Every node is in the list: free them flat, without walking the tree.
    for (CNodeRuntimeInfo* pNode : m_NodeItemList) delete pNode;
    m_NodeItemList.clear();
    m_pNodeIndexMap.clear();
    m_OpenedSongLists.clear();
    m_pRootNode = nullptr;
}

// Loading and linking are two passes, because a node may be read before its parent. When linking
// fails the result is -1, and the nodes stay in memory with the links made up to that point.
int CSiteRuntimeInfo::RebuildNodeRuntimeInfoFromStorage() {
    if (m_pSiteInfoStorage == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pSiteInfoStorage is null<CSiteRuntimeInfo::"
               "RebuildNodeRuntimeInfoFromStorage>");
        return -1;
    }
    DropAllNodesInMemory();
    // The tree is built from the nodes loaded until a failure.
    m_pSiteInfoStorage->LoadAllNodeRuntimeInfo(this);
    if (BuildAllNodesRelationShip() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) BuildAllNodesRelationShip() failed <CSiteRuntimeInfo::"
               "RebuildNodeRuntimeInfoFromStorage>");
        return -1;
    }
    // The song lists a stored tree holds may be let go like those opened in
    // this run, before them and in store order.
    for (CNodeRuntimeInfo* pNode : m_NodeItemList)
        if (!pNode->IsRoot() && pNode->GetChildCount() > 0 && ListsSongs(pNode->GetConfigInfo()))
            NoteOpened(pNode);
    return 0;
}

// Takes the handle over: on failure it goes with pIO or with the node, while the stored record is
// not destroyed here. The node returned is registered but has no parent link yet;
// BuildAllNodesRelationShip makes it once all nodes are there.
CNodeRuntimeInfo* CSiteRuntimeInfo::RebuildNodeRuntimeInstanceByIOObject(
    std::unique_ptr<CNodeRuntimeInfoFileIO> pIO) {
    if (!pIO) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pNodeRuntimeInfoIO is NULL<CSiteRuntimeInfo::"
               "RebuildNodeRuntimeInstanceByIOObject>");
        return nullptr;
    }
    auto pInfo = std::unique_ptr<stNodeRuntimeInfo_t>(new (std::nothrow) stNodeRuntimeInfo_t());
    if (!pInfo || pIO->ReadNodeInfo(pInfo.get()) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) read node runtime info from storage failed <CNodeRuntimeInfo::"
               "RebuildNodeRuntimeInstanceByIOObject>");
        return nullptr;
    }
    // The record holds only the access code of its configuration node. When the site's rules have
    // no node of that code, the record cannot be brought back and is passed over with null.
    CNodeConfigInfo* pConfig = m_pSiteConfigInfo
                                   ? m_pSiteConfigInfo->FindNodeConfigInfo(pInfo->NodeCfgAccessCode)
                                   : nullptr;
    if (pConfig == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, can't get node config info object<CNodeRuntimeInfo::"
               "RebuildNodeRuntimeInstanceByIOObject>",
               SiteIdOf(m_pSiteConfigInfo));
        return nullptr;
    }
    auto* pNode = new (std::nothrow) CNodeRuntimeInfo(this, pConfig, std::move(pIO));
    if (pNode == nullptr) return nullptr;
    // False because the values were just read from the store; StoreNewNode passes true to have
    // them committed.
    if (pNode->SetNodeInfo(pInfo.get(), false) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) pNewNodeRuntimeInfo SetNodeInfo() failed <CSiteRuntimeInfo::"
               "RebuildNodeRuntimeInstanceByIOObject>");
        delete pNode;
        return nullptr;
    }
    if (RegisterNode(pNode) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) register run time node failed<CSiteRuntimeInfo::"
               "RebuildNodeRuntimeInstanceByIOObject>");
        delete pNode;
        return nullptr;
    }
    return pNode;
}

// Links each loaded node to the node its parent code finds, and stops with -1 at a second root, a
// missing parent or a loop. Take two records that name each other as parent: the first is attached
// to the second, which has no parent yet; at the second, the walk up from the first arrives at the
// second itself, and the build fails before the loop is closed.
int CSiteRuntimeInfo::BuildAllNodesRelationShip() {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) Currently have %d RuntimeNode need to rebuild relationship "
           "<CSiteRuntimeInfo::BuildAllNodesRelationShip>",
           static_cast<int>(m_NodeItemList.size()));
    for (CNodeRuntimeInfo* pNode : m_NodeItemList) {
        if (pNode->IsRoot()) {
            if (m_pRootNode != nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) find a duplicated root node, this is a critical "
                       "error<CSiteRuntimeInfo::BuildAllNodesRelationShip>");
                return -1;
            }
            m_pRootNode = pNode;
            pNode->AttachToParent(nullptr);
            continue;
        }
        CNodeRuntimeInfo* pParent = GetNodeByAccessCode(pNode->GetParentAccessCode());
        if (pParent == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't find parent node item, this is a critical "
                   "error<CSiteRuntimeInfo::BuildAllNodesRelationShip>");
            return -1;
        }
        // A stored file can name a node as its own ancestor; such a link
        // would make every upward walk and every subtree walk endless.
        for (CNodeRuntimeInfo* p = pParent; p != nullptr; p = p->GetParentNode()) {
            if (p == pNode) {
                pParent = nullptr;
                break;
            }
        }
        if (pParent == nullptr || pNode->AttachToParent(pParent) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Can't attach to parent node item, this is a critical "
                   "error<CSiteRuntimeInfo::BuildAllNodesRelationShip>");
            return -1;
        }
    }
    return 0;
}

// Siblings of one name share a code, so this finds the one the index is bound to, which need not
// be the node the caller has in mind. Null is returned for a null or unknown code.
CNodeRuntimeInfo* CSiteRuntimeInfo::GetNodeByAccessCode(const uint8_t* pAccessCode) const {
    if (pAccessCode == nullptr) return nullptr;
    auto it = m_pNodeIndexMap.find(AccessCodeToHex(pAccessCode));
    if (it == m_pNodeIndexMap.end() || it->second.uiIndex >= m_NodeItemList.size()) return nullptr;
    return m_NodeItemList[it->second.uiIndex];
}

// Appends the node to the list and binds its code to that slot, or only raises the count if the
// code is bound already. With two siblings of one name at slots 7 and 9, the entry holds index 7
// and count 2. The node keeps its own slot in m_uiRegistryIndex, since the index cannot tell the
// two apart. On -1 the node is still the caller's to free.
int CSiteRuntimeInfo::RegisterNode(CNodeRuntimeInfo* pNode) {
    if (pNode == nullptr) return -1;
    uint32_t uiIndex = static_cast<uint32_t>(m_NodeItemList.size());
    try {
        m_NodeItemList.push_back(pNode);
        auto res = m_pNodeIndexMap.emplace(AccessCodeToHex(pNode->GetAccessCode()),
                                           stBinding_t{uiIndex, 0});
        // An AccessCode already bound keeps finding its first node.
        ++res.first->second.uiCount;
    } catch (const std::bad_alloc&) {
        // The throw can come from the list or from the index. A size above uiIndex says that the
        // list had already grown, and the node must leave it again.
        if (m_NodeItemList.size() > uiIndex) m_NodeItemList.pop_back();
        return -1;
    }
    pNode->m_uiRegistryIndex = uiIndex;
    return 0;
}

// Removes one registered node from list, index and store and frees it; its children and its
// parent's link to it must be dealt with before. Take 12 nodes, with two of one name at slots 7
// and 9 and the code bound to 7. Destroying slot 7 moves the node of slot 11 into it, the count
// falls from 2 to 1, and the search binds the code to slot 9. On success the caller's pointer is
// set to null.
int CSiteRuntimeInfo::DestroyRuntimeInstance(CNodeRuntimeInfo*& pNode) {
    if (pNode == nullptr) return -1;
    std::string strHex = AccessCodeToHex(pNode->GetAccessCode());
    auto it = m_pNodeIndexMap.find(strHex);
    if (it == m_pNodeIndexMap.end()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find index in HASH buffer by AccessCode=%s<CSiteRuntimeInfo::"
               "DestroyRuntimeInstance>",
               strHex.c_str());
        return -1;
    }
    // The node's own slot, not the one its AccessCode is bound to: a sibling
    // with the same name shares the code.
    const uint32_t uiIndex = pNode->m_uiRegistryIndex;
    if (uiIndex >= m_NodeItemList.size() || m_NodeItemList[uiIndex] != pNode) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) uiNodeIndex(%u) >= m_NodeItemList.size(%u), AccessCode=%s<CSiteRuntimeInfo::"
               "DestroyRuntimeInstance>",
               uiIndex, static_cast<uint32_t>(m_NodeItemList.size()), strHex.c_str());
        return -1;
    }
    // Asked before the move below, which can rebind an entry to this very slot and so change the
    // answer.
    const bool bBound = it->second.uiIndex == uiIndex;
    const uint32_t uiLast = static_cast<uint32_t>(m_NodeItemList.size() - 1);
    // The last node fills the gap, so nothing else shifts. Its own slot number must follow, and
    // its code's entry too, but only if that was bound to the old slot and not to another node of
    // the same code.
    if (uiIndex != uiLast) {
        CNodeRuntimeInfo* pMoved = m_NodeItemList[uiLast];
        m_NodeItemList[uiIndex] = pMoved;
        pMoved->m_uiRegistryIndex = uiIndex;
        auto itMoved = m_pNodeIndexMap.find(AccessCodeToHex(pMoved->GetAccessCode()));
        if (itMoved != m_pNodeIndexMap.end() && itMoved->second.uiIndex == uiLast)
            itMoved->second.uiIndex = uiIndex;
    }
    m_NodeItemList.pop_back();
    if (--it->second.uiCount == 0) {
        m_pNodeIndexMap.erase(it);
    } else if (bBound) {
        // Another node with this code is left: it becomes the one found.
        for (uint32_t i = 0; i < m_NodeItemList.size(); ++i) {
            // The node has left the list but is not freed yet, so its code can still be compared.
            if (std::memcmp(m_NodeItemList[i]->GetAccessCode(), pNode->GetAccessCode(),
                            SG_ACCESS_CODE_LEN) == 0) {
                it->second.uiIndex = i;
                break;
            }
        }
    }
    if (m_pRootNode == pNode) m_pRootNode = nullptr;
    // The opened song lists hold plain pointers; an entry left behind would lead MakeRoomInStore
    // to a freed node.
    ForgetOpened(pNode);
    // The node owns its handle, so the record has to be destroyed in the store before the node is
    // deleted.
    if (m_pSiteInfoStorage != nullptr && pNode->GetNodeInfoIO() != nullptr)
        m_pSiteInfoStorage->DestroyNodeRuntimeInfoIO(pNode->GetNodeInfoIO());
    delete pNode;
    pNode = nullptr;
    return 0;
}

// True when at least one child kind is a song and each of the others lies in the range from
// SG_NMT_METAINFO to SG_NMT_METADOWNLOADURL. One manual child, or one outside the range, makes it
// false. Only the configuration is asked, so the answer is the same before and after the node is
// expanded.
bool CSiteRuntimeInfo::ListsSongs(const CNodeConfigInfo* pConfig) {
    if (pConfig == nullptr || pConfig->GetChildCount() == 0) return false;
    // Categories (and manual or link kinds, which may lead to categories)
    // are nodes the program shows by their own: a list holding them stays.
    bool bSongs = false;
    for (uint32_t i = 0; i < pConfig->GetChildCount(); ++i) {
        const CNodeConfigInfo* pChild = pConfig->GetChild(i);
        if (pChild == nullptr) continue;
        const int32_t nType = pChild->GetNodeMetaInfoType();
        if (pChild->GetNodeGenerateType() == SG_NGT_MANUAL || nType < SG_NMT_METAINFO ||
            nType > SG_NMT_METADOWNLOADURL)
            return false;
        bSongs = bSongs || nType == SG_NMT_METAINFO;
    }
    return bSongs;
}

// Moves the nearest song list, the node itself or one above it, to the young end of the index.
// When one list gets serial 1, another serial 2 and the first is opened again, the first moves to
// serial 3 and the second is now let go before it. Without a song list on the way up nothing is
// noted.
void CSiteRuntimeInfo::NoteOpened(CNodeRuntimeInfo* pNode) {
    // A song's own expansion (a download) keeps the list it belongs to.
    CNodeRuntimeInfo* pList = pNode;
    while (pList != nullptr && (pList->IsRoot() || !ListsSongs(pList->GetConfigInfo())))
        pList = pList->GetParentNode();
    if (pList == nullptr) return;
    ForgetOpened(pList);
    try {
        m_OpenedSongLists.emplace(++m_uiOpenSerial, pList);
        // Set only once the entry is in the index. If emplace throws, the serial stays 0 from
        // ForgetOpened, which means not in the index.
        pList->m_uiOpenedSerial = m_uiOpenSerial;
    } catch (const std::bad_alloc&) {
        // Without memory for the index the list is only never let go.
    }
}

// May be called for any node: a serial of 0 means there is no entry to remove.
void CSiteRuntimeInfo::ForgetOpened(CNodeRuntimeInfo* pNode) {
    if (pNode->m_uiOpenedSerial == 0) return;
    m_OpenedSongLists.erase(pNode->m_uiOpenedSerial);
    pNode->m_uiOpenedSerial = 0;
}

// A copy in the index's order; the pointers in it hold only until a node is next destroyed.
std::vector<CNodeRuntimeInfo*> CSiteRuntimeInfo::GetOpenedSongLists() const {
    std::vector<CNodeRuntimeInfo*> v;
    for (const auto& item : m_OpenedSongLists) v.push_back(item.second);
    return v;
}

// Lets go the children of one song list, the first in the index that can spare them, and returns
// true so that the caller tries the store again. A list is passed over when it is empty, when it
// is pNeedy or lies above it, or when something in its subtree is under way. False means that no
// list was left to give up.
bool CSiteRuntimeInfo::MakeRoomInStore(CNodeRuntimeInfo* pNeedy) {
    for (const auto& item : m_OpenedSongLists) {
        CNodeRuntimeInfo* pList = item.second;
        // A list keeps its entry when ProcessManualDestroyNodeEvent destroys only its children;
        // letting it go again would free nothing.
        if (pList->GetChildCount() == 0) continue;
        bool bHoldsNeedy = false;
        // pNeedy is the parent of the node being made; it would be destroyed in the middle of that
        // if a list above it were let go. It is null while a root is made, and then no list is
        // held back for it.
        for (CNodeRuntimeInfo* p = pNeedy; p != nullptr && !bHoldsNeedy; p = p->GetParentNode())
            bHoldsNeedy = p == pList;
        if (bHoldsNeedy || !SubtreeIdle(pList)) continue;
        // The loop must end here: ReleaseChildren removes the entry it stands on from
        // m_OpenedSongLists.
        ReleaseChildren(pList);
        return true;
    }
    KH_LOG(LOG_LEVEL_ERR,
           "(PM) %s, the store is full and no song list can be let go: each holds what is under "
           "way <CSiteRuntimeInfo::MakeRoomInStore>",
           SiteIdOf(m_pSiteConfigInfo));
    return false;
}

// Empties a song list but keeps the list's own node, set back so that it can be expanded again.
// The caller has to make sure that nothing in the subtree is under way. The list leaves the index
// and comes back when NoteOpened next meets it.
void CSiteRuntimeInfo::ReleaseChildren(CNodeRuntimeInfo* pList) {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) %s, the store is full: the %u children of %s, the song list opened longest ago, "
           "are let go and fetched again when it is opened again <CSiteRuntimeInfo::"
           "MakeRoomInStore>",
           SiteIdOf(m_pSiteConfigInfo), pList->GetChildCount(),
           AccessCodeToHex(pList->GetAccessCode()).c_str());
    ForgetOpened(pList);
    std::vector<CNodeRuntimeInfo*> vChildren = pList->TakeChildren();
    // With 600 children the lock is let go twice, before the children at 256 and at 512. The pause
    // lasts only for its own statement, so the lock is held again for each removal.
    for (size_t i = 0; i < vChildren.size(); ++i) {
        // The children taken are the tree's alone: with the lock let go the
        // program finds the list empty, and each child whole or gone.
        if (i > 0 && i % kReleaseStride == 0) CSiteLockPause pause(m_pOwnerConnector);
        // What hangs below the child goes first, because DestroyRuntimeInstance frees a single
        // node and would leave its children in the list with a freed parent.
        vChildren[i]->DestroyAllChildNode();
        DestroyRuntimeInstance(vChildren[i]);
    }
    // An expansion of the list that started while the lock was let go
    // fetches its children afresh: it is not new, and the program hears of
    // it as of any expansion.
    if (IsUnderWay(pList)) return;
    // The changed state is also written to the store, so that the list's record agrees with its
    // missing children when the tree is loaded again.
    pList->SetCurStatus(PG_NS_NEW);
    pList->SetExpandResultCode(SG_PG_EXPANDFAIL);
    pList->SetChildAutoActionNum(0);
    if (pList->UpdateDynamicData() != 0)
        KH_LOG(LOG_LEVEL_ERR, "(PM) UpdateDynamicData failed <CSiteRuntimeInfo::MakeRoomInStore>");
    // Told last, when the list is already empty and new, so that the owner sees its final state.
    if (m_pOwnerConnector != nullptr) m_pOwnerConnector->OnRuntimeNodeReleased(pList);
}

// For a node made but not registered. DestroyRuntimeInstance cannot take it, since it looks the
// node up in the index and list first. It is also called after a successful attach, so the
// parent's link has to be undone here.
void CSiteRuntimeInfo::FreeUnregisteredNode(CNodeRuntimeInfo* pNode) {
    pNode->DetachFromParent();
    // Its first block is already in the store's node list, its record maybe
    // half written (a full store): left there it would be read back, or stop
    // the reading of every node made after it.
    if (m_pSiteInfoStorage != nullptr && pNode->GetNodeInfoIO() != nullptr)
        m_pSiteInfoStorage->DestroyNodeRuntimeInfoIO(pNode->GetNodeInfoIO());
    delete pNode;
}

// Makes a handle in the store, a node that owns it, and the stored record, in that order; null
// means that none of them is left behind. The node has neither parent nor registration yet. The
// caller learns from the store's BoundRefused whether a failure came from the store's bound.
CNodeRuntimeInfo* CSiteRuntimeInfo::StoreNewNode(CNodeConfigInfo* pConfigInfo,
                                                 stNodeRuntimeInfo_t* pInfo) {
    const char* szSite = SiteIdOf(m_pSiteConfigInfo);
    std::unique_ptr<CNodeRuntimeInfoFileIO> pIO =
        m_pSiteInfoStorage ? m_pSiteInfoStorage->CreateNodeRuntimeInfoIO() : nullptr;
    if (!pIO) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, can't create new node runtime info IO object<CSiteRuntimeInfo::"
               "CreateNodeRuntimeInstance>",
               szSite);
        return nullptr;
    }
    // A failed allocation leaves the handle with pIO.
    auto* pNode = new (std::nothrow) CNodeRuntimeInfo(this, pConfigInfo, std::move(pIO));
    if (pNode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, can't create new node runtime "
               "instance<CSiteRuntimeInfo::CreateNodeRuntimeInstance>",
               szSite);
        // No null check is needed, as pIO can only have come from this storage.
        m_pSiteInfoStorage->DestroyNodeRuntimeInfoIO(pIO.get());
        return nullptr;
    }
    if (pNode->SetNodeInfo(pInfo, true) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, can't set node info and commit to storage object<CSiteRuntimeInfo::"
               "CreateNodeRuntimeInstance>",
               szSite);
        FreeUnregisteredNode(pNode);
        return nullptr;
    }
    return pNode;
}

// The owner's result is passed on unchanged. Without an owner the request is left untouched and
// the result is -1.
int CSiteRuntimeInfo::GetPageForURL(stChechHealthParam_t* pRequest) {
    if (m_pOwnerConnector == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, m_pOwnerConnector<CSiteRuntimeInfo::GetPageForURL>");
        return -1;
    }
    return m_pOwnerConnector->SendGetPageEvent(pRequest);
}

// A root is an ordinary node made without a parent and without a match result, so its values can
// draw only on the input variable and the configuration. CreateNodeRuntimeInstance also sets
// m_pRootNode.
CNodeRuntimeInfo* CSiteRuntimeInfo::CreateRootNodeRuntimeInstance(
    const char* pszInputVar, CParsingWorkerContext* pWorkerContext) {
    const char* szSite = SiteIdOf(m_pSiteConfigInfo);
    if (pszInputVar != nullptr)
        KH_LOG(LOG_LEVEL_STA,
               "(PM) %s to create root runtime node, pszInputVar=%s "
               "<CSiteRuntimeInfo::CreateRootNodeRuntimeInstance>",
               szSite, pszInputVar);
    else
        KH_LOG(
            LOG_LEVEL_STA,
            "(PM) %s to create root runtime node <CSiteRuntimeInfo::CreateRootNodeRuntimeInstance>",
            szSite);
    CNodeConfigInfo* pRootCfg = m_pSiteConfigInfo ? m_pSiteConfigInfo->GetRootNode() : nullptr;
    if (pRootCfg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s defensive code check, pRootNodeCfg is NULL<CSiteRuntimeInfo::"
               "CreateRootNodeRuntimeInstance>",
               szSite);
        return nullptr;
    }
    CNodeRuntimeInfo* pRoot =
        CreateNodeRuntimeInstance(nullptr, pRootCfg, pszInputVar, nullptr, pWorkerContext);
    if (pRoot == nullptr)
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s,can't create root node instance<CSiteRuntimeInfo::GetRootNodeRuntimeInfo>",
               szSite);
    return pRoot;
}

// Calculates all values before it touches the store, so a rule that fails leaves nothing to undo.
// From StoreNewNode on, each failure has to give the record back through FreeUnregisteredNode. To
// make room it can let go other song lists, with the site lock released in between, so a caller
// must not keep pointers to nodes outside pParent's own line across this call.
CNodeRuntimeInfo* CSiteRuntimeInfo::CreateNodeRuntimeInstance(
    CNodeRuntimeInfo* pParent, CNodeConfigInfo* pConfigInfo, const char* pszInputVar,
    CRegexpMatchResult* pMatchResult, CParsingWorkerContext* pWorkerContext) {
    if (pConfigInfo == nullptr || pWorkerContext == nullptr) return nullptr;
    const char* szSite = SiteIdOf(m_pSiteConfigInfo);
    CalcVarValueContext ctx = {pParent,      pConfigInfo, pszInputVar,
                               pMatchResult, nullptr,     pWorkerContext};
    // The record is built in the worker context's one buffer, so only one node at a time can be in
    // the making with a context. It is cleared first, or values of the previous node would show
    // through.
    stNodeRuntimeInfo_t* pInfo = &pWorkerContext->m_stNodeInfo;
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->CurStatus = PG_NS_NEW;
    if (pParent != nullptr)
        std::memcpy(pInfo->ParentAccessCode, pParent->GetAccessCode(), SG_ACCESS_CODE_LEN);
    std::memcpy(pInfo->NodeCfgAccessCode, pConfigInfo->GetAccessCode(), SG_ACCESS_CODE_LEN);

    if (CalcVarValue(pConfigInfo->GetRuntimeNodeName().c_str(),
                     pConfigInfo->GetRuntimeNodeNameVar().c_str(), &ctx, pInfo->szName,
                     sizeof(pInfo->szName)) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, can't calcvarvalue for node runtime "
               "name<CSiteRuntimeInfo::CreateNodeRuntimeInstance>",
               szSite);
        return nullptr;
    }
    // Must follow the calculation of the name, which is part of what is hashed.
    MakeRuntimeAccessCode(pParent ? pParent->GetAccessCode() : nullptr, pInfo->szName,
                          pInfo->AccessCode);
    if (CalcVarValue(pConfigInfo->GetGuideURL().c_str(), pConfigInfo->GetGuideURLVar().c_str(),
                     &ctx, pInfo->GuideURL, sizeof(pInfo->GuideURL)) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, can't calcvarvalue for node guide "
               "URL<CSiteRuntimeInfo::CreateNodeRuntimeInstance>",
               szSite);
        return nullptr;
    }
    if (CLogger::Instance()->NeedLog(LOG_LEVEL_MSG))
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Create a child node name=%s <CSiteRuntimeInfo::CreateNodeRuntimeInstance>\n "
               "AccessCode=%s\n "
               "GuideURL=%s",
               pInfo->szName, AccessCodeToHex(pInfo->AccessCode).c_str(), pInfo->GuideURL);
    uint32_t uiInfoNum = pConfigInfo->GetInfoNum();
    // Expressions beyond SG_NODE_INFO_NUM are ignored, which keeps the index below within the
    // values a record has room for.
    if (uiInfoNum > SG_NODE_INFO_NUM) uiInfoNum = SG_NODE_INFO_NUM;
    for (uint32_t i = 0; i < uiInfoNum; ++i) {
        if (CalcVarValue("%s", pConfigInfo->GetInfoExpression(i).c_str(), &ctx, pInfo->InfoValue[i],
                         sizeof(pInfo->InfoValue[i])) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s, can't calcvarvalue for node "
                   "Info[%u]<CSiteRuntimeInfo::CreateNodeRuntimeInstance>",
                   szSite, i);
            return nullptr;
        }
        pInfo->uiInfoNum = i + 1;
    }
    // Has to be set before StoreNewNode, which commits the record as it stands.
    pInfo->iMetaInfoRuleIndex = MatchMetaInfoRule(&ctx);

    // A store at its bound makes room and the node is made again, as long as
    // some song list can be let go.
    CNodeRuntimeInfo* pNode = nullptr;
    // The mark of a refusal is cleared before each try, so BoundRefused speaks of this try alone.
    // A failure for another reason, such as lack of memory, ends the loop at once, since letting
    // lists go would not help. The values already calculated in pInfo serve for each new try, and
    // pParent stays alive because MakeRoomInStore passes over the lists that hold it.
    for (;;) {
        if (m_pSiteInfoStorage != nullptr) m_pSiteInfoStorage->ClearBoundRefusal();
        pNode = StoreNewNode(pConfigInfo, pInfo);
        if (pNode != nullptr || m_pSiteInfoStorage == nullptr ||
            !m_pSiteInfoStorage->BoundRefused() || !MakeRoomInStore(pParent))
            break;
    }
    if (pNode == nullptr) return nullptr;
    // Attached before it is registered, so that a node found by its access code already has its
    // place in the tree. Either step can fail, and FreeUnregisteredNode undoes both the link and
    // the record.
    if (pNode->AttachToParent(pParent) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) %s, can't attach to parent node <CSiteRuntimeInfo::CreateNodeRuntimeInstance>",
               szSite);
        FreeUnregisteredNode(pNode);
        return nullptr;
    }
    if (RegisterNode(pNode) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) register run time node failed<CSiteRuntimeInfo::CreateNodeRuntimeInstance>");
        FreeUnregisteredNode(pNode);
        return nullptr;
    }
    if (pParent == nullptr) m_pRootNode = pNode;
    if (CLogger::Instance()->NeedLog(LOG_LEVEL_MSG))
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Create a new node AccessCode=%s , CurrentStatus=%d "
               "<CSiteRuntimeInfo::CreateNodeRuntimeInstance>",
               AccessCodeToHex(pNode->GetAccessCode()).c_str(),
               static_cast<int>(pNode->GetCurStatus()));
    // Comes after attaching and registering, so that the owner can reach the node by its code and
    // its parent.
    if (m_pOwnerConnector != nullptr) m_pOwnerConnector->OnRuntimeNodeCreated(pNode);
    return pNode;
}

// Makes one child of a configuration kind chosen by name, without a fetched page: the values come
// from the event's input variable. The first section name that matches wins, upper and lower case
// being equal. The result is 0 only when the child was made.
int CSiteRuntimeInfo::ProcessManualCreateChildEvent(CParsingEvent* pEvent,
                                                    CParsingWorkerContext* pWorkerContext) {
    if (pEvent == nullptr || pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext or pParsingEvent is "
               "NULL<CParsingConnector::ProcessManualCreateChildEvent>");
        return -1;
    }
    if (CLogger::Instance()->NeedLog(LOG_LEVEL_MSG))
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Manual create child node for AccessCode=%s "
               "<CParsingConnector::ProcessManualCreateChildEvent>",
               AccessCodeToHex(pEvent->m_AccessCode).c_str());
    CNodeRuntimeInfo* pNode = GetNodeByAccessCode(pEvent->m_AccessCode);
    if (pNode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find a matched node <CParsingConnector::ProcessManualCreateChildEvent>");
        return -1;
    }
    CNodeConfigInfo* pNodeCfg = pNode->GetConfigInfo();
    CNodeConfigInfo* pChildCfg = nullptr;
    const char* szName = pEvent->m_pszChildNodeCfgName ? pEvent->m_pszChildNodeCfgName : "";
    for (uint32_t i = 0; pNodeCfg != nullptr && i < pNodeCfg->GetChildCount(); ++i) {
        CNodeConfigInfo* p = pNodeCfg->GetChild(i);
        if (p != nullptr && siftery_rules::EqualNoCase(p->GetSectionNameText(), szName)) {
            pChildCfg = p;
            break;
        }
    }
    // With a single child kind the name need not match, so an event with a missing or unknown name
    // still makes that kind. With two or more kinds such an event fails.
    if (pChildCfg == nullptr && pNodeCfg != nullptr && pNodeCfg->GetChildCount() == 1)
        pChildCfg = pNodeCfg->GetChild(0);
    int nResult = -1;
    if (pChildCfg != nullptr) {
        if (CreateNodeRuntimeInstance(pNode, pChildCfg, pEvent->m_pszInputVar, nullptr,
                                      pWorkerContext) != nullptr)
            nResult = 0;
        else
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) %s,can't manually create child node instance<CSiteRuntimeInfo::"
                   "ProcessManualCreateChildEvent>",
                   SiteIdOf(m_pSiteConfigInfo));
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find the manual node's child config node %s "
               "<CParsingConnector::ProcessManualCreateChildEvent>",
               szName);
    }
    // Once the node is found, the owner hears of failure as well as success. An event for an
    // unknown node ends above without this call.
    if (m_pOwnerConnector != nullptr)
        m_pOwnerConnector->OnManualCreateChildActioned(pNode, nResult);
    return nResult;
}

// Neither fetches nor changes nodes: it tells the owner of each child the node already has, as if
// just created, and then reports the node as actioned. A node without children gives only the last
// report.
int CSiteRuntimeInfo::ProcessWalkAllNodeChildEvent(CParsingEvent* pEvent,
                                                   CParsingWorkerContext* pWorkerContext) {
    if (pEvent == nullptr || pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext or pParsingEvent is "
               "NULL<CParsingConnector::ProcessWalkAllNodeChildEvent>");
        return -1;
    }
    if (CLogger::Instance()->NeedLog(LOG_LEVEL_MSG))
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Walk all node child node for AccessCode=%s "
               "<CParsingConnector::ProcessWalkAllNodeChildEvent>",
               AccessCodeToHex(pEvent->m_AccessCode).c_str());
    CNodeRuntimeInfo* pNode = GetNodeByAccessCode(pEvent->m_AccessCode);
    if (pNode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find a matched node <CParsingConnector::ProcessWalkAllNodeChildEvent>");
        return -1;
    }
    // Being walked counts as being opened, so a list the program keeps returning to is let go
    // later than one left alone.
    NoteOpened(pNode);
    if (m_pOwnerConnector != nullptr) {
        for (uint32_t i = 0; i < pNode->GetChildCount(); ++i)
            m_pOwnerConnector->OnRuntimeNodeCreated(pNode->GetChildNode(i));
        m_pOwnerConnector->OnRuntimeNodeActioned(pNode);
    }
    return 0;
}

// Serves two kinds of event. PE_MANUAL_DESTROY_NODE removes the node with all that is below it;
// the other kind removes only what is below and sets the node back to new, so that it can be
// expanded again. The parent has to be remembered before the node is detached, because the link is
// gone afterwards and the node itself may be freed.
int CSiteRuntimeInfo::ProcessManualDestroyNodeEvent(CParsingEvent* pEvent,
                                                    CParsingWorkerContext* pWorkerContext) {
    if (pEvent == nullptr || pWorkerContext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext or pParsingEvent is "
               "NULL<CParsingConnector::ProcessManualDestroyNodeEvent>");
        return -1;
    }
    const bool bDeleteSelf = pEvent->m_uiEventType == PE_MANUAL_DESTROY_NODE;
    if (CLogger::Instance()->NeedLog(LOG_LEVEL_MSG))
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Manual destroy node for AccessCode=%s bDeleteSelf=%d<CParsingConnector::"
               "ProcessManualDestroyNodeEvent>",
               AccessCodeToHex(pEvent->m_AccessCode).c_str(), bDeleteSelf ? 1 : 0);
    CNodeRuntimeInfo* pNode = GetNodeByAccessCode(pEvent->m_AccessCode);
    if (pNode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) can't find a matched node <CParsingConnector::ProcessManualDestroyNodeEvent>");
        return -1;
    }
    // A node whose action is under way never finishes once reset or gone: a
    // parent waiting for it would wait for ever.
    CNodeRuntimeInfo* pWaiting = pNode->IsAwaitedByParent() ? pNode->GetParentNode() : nullptr;
    // Only the mark is set here; the parent's own count goes down at the end, through
    // CountDownGivenUpChild.
    if (pWaiting != nullptr) pNode->SetCountedDown();
    // DestroyRuntimeInstance does not touch the parent, which would otherwise keep a pointer to
    // the freed node among its children.
    if (bDeleteSelf) pNode->DetachFromParent();
    pNode->DestroyAllChildNode();
    // A page still on its way is abandoned while the node's status says so;
    // once the status is reset it would be freed under the engine.
    pNode->ReleasePageRequest();
    pNode->SetCurStatus(PG_NS_NEW);
    pNode->SetChildAutoActionNum(0);
    if (bDeleteSelf) {
        // The node is freed here and pNode set to null, so what follows may use only pWaiting. A
        // node that stays has its reset state saved in the other branch.
        DestroyRuntimeInstance(pNode);
    } else if (pNode->UpdateDynamicData() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) UpdateDynamicData failed <CParsingConnector::ProcessManualDestroyNodeEvent>");
    }
    // Counted last, so that a parent finishing now sees its children as they stay.
    if (pWaiting != nullptr) pWaiting->CountDownGivenUpChild();
    return 0;
}

}  // namespace siftery
