#pragma once
// One site's runtime tree: the registry of every runtime node of one parsing
// connector, keyed by AccessCode (the SHA-1 of the parent's AccessCode in
// hexadecimal followed by the node's name). It creates nodes and stores
// them, rebuilds the tree from the runtime store when the connector opens,
// finds and destroys nodes, and carries out the tree-level parsing events.
// It also holds the variable evaluator that node creation uses.
//
// Two children with the same name under one parent share an AccessCode: the
// map keeps the first one's binding, and every node knows its own registry
// slot, so destroying either one touches that node alone.
//
// The store has a bound of size. Past it the tree makes room by letting go
// of the children of the song list the program opened longest ago (a node
// whose children are songs, the songs' download points and what lies below
// them, never categories the program shows as such), among those nothing is
// under way in: the list is new again, the program is told (event 119), and
// its songs are fetched afresh when it is opened again.
//
// Threads: the parsing worker under the site lock; the rebuild and the
// destruction run on the process thread while the connector is unregistered.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "stNodeRuntimeInfo.h"

class CNodeConfigInfo;
class CSiteConfigInfo;
class CRegexpMatchResult;

namespace siftery {

class CNodeRuntimeInfo;
class CNodeRuntimeInfoFileIO;
class CParsingWorkerContext;
class CSiteRuntimeInfoFile;
class IRuntimeTreeOwner;
struct CParsingEvent;
struct stChechHealthParam_t;

// The evaluation context of the variable language.
struct CalcVarValueContext {
    CNodeRuntimeInfo* pNode;                // parent of the node being made; null for the root
    CNodeConfigInfo* pConfigInfo;           // the configuration being evaluated
    const char* pszInputVar;                // may be null
    CRegexpMatchResult* pRegexMatchResult;  // may be null
    CRegexpMatchResult* pNextPageRegexMatchResult;
    CParsingWorkerContext* pWorkerContext;
};

// The AccessCode of a runtime node: SHA-1 of the parent's code as 40
// lower-case hexadecimal digits followed by the name; a null parent code
// stands for twenty zero bytes.
void MakeRuntimeAccessCode(const uint8_t* pParentCode, const char* szName,
                           uint8_t pOut[SG_ACCESS_CODE_LEN]);
std::string AccessCodeToHex(const uint8_t* pCode);

// True when the pages of this configuration are matched as UTF-8: found to be
// UTF-8 and not converted to GBK (the site's UnifiedPageCharset is off).
bool PagesMatchedAsUTF8(const CNodeConfigInfo* pConfigInfo);

class CSiteRuntimeInfo {
public:
    // None of the three is owned; all outlive the tree.
    CSiteRuntimeInfo(IRuntimeTreeOwner* pOwnerConnector, CSiteConfigInfo* pSiteConfigInfo,
                     CSiteRuntimeInfoFile* pSiteInfoStorage);
    // Frees every node in memory; their store blocks stay for the next open.
    ~CSiteRuntimeInfo();
    CSiteRuntimeInfo(const CSiteRuntimeInfo&) = delete;
    CSiteRuntimeInfo& operator=(const CSiteRuntimeInfo&) = delete;

    // Drops the nodes in memory and loads the store's. 0 or -1.
    int RebuildNodeRuntimeInfoFromStorage();
    // One stored node into memory (takes the handle); the node or null.
    CNodeRuntimeInfo* RebuildNodeRuntimeInstanceByIOObject(
        std::unique_ptr<CNodeRuntimeInfoFileIO> pNodeRuntimeInfoIO);
    int BuildAllNodesRelationShip();

    CNodeRuntimeInfo* GetNodeByAccessCode(const uint8_t* pAccessCode) const;
    CNodeRuntimeInfo* GetRootNodeRuntimeInfo() const { return m_pRootNode; }
    uint32_t GetNodeCount() const { return static_cast<uint32_t>(m_NodeItemList.size()); }
    CNodeRuntimeInfo* GetNodeAt(uint32_t uiIndex) const {
        return uiIndex < m_NodeItemList.size() ? m_NodeItemList[uiIndex] : nullptr;
    }
    CSiteConfigInfo* GetSiteConfigInfo() const { return m_pSiteConfigInfo; }
    CSiteRuntimeInfoFile* GetSiteInfoStorage() const { return m_pSiteInfoStorage; }
    IRuntimeTreeOwner* GetOwnerConnector() const { return m_pOwnerConnector; }

    CNodeRuntimeInfo* CreateRootNodeRuntimeInstance(const char* pszInputVar,
                                                    CParsingWorkerContext* pWorkerContext);
    // Makes, stores, links, registers and announces one node; the node or null.
    CNodeRuntimeInfo* CreateNodeRuntimeInstance(CNodeRuntimeInfo* pParent,
                                                CNodeConfigInfo* pConfigInfo,
                                                const char* pszInputVar,
                                                CRegexpMatchResult* pMatchResult,
                                                CParsingWorkerContext* pWorkerContext);
    int RegisterNode(CNodeRuntimeInfo* pNode);
    // The program opened the node (asked for its expansion or its children):
    // the song list at or above it becomes the one opened last.
    void NoteOpened(CNodeRuntimeInfo* pNode);
    // True for a kind whose children are songs and what lies below songs.
    static bool ListsSongs(const CNodeConfigInfo* pConfig);
    // Lets go of the children of the song list opened longest ago that has
    // nothing under way and that pNeedy (the node that needs room, may be
    // null) does not lie in. True when one was let go. The worker may let the
    // site lock go meanwhile, as it does while it scans a page.
    bool MakeRoomInStore(CNodeRuntimeInfo* pNeedy);
    // The song lists the tree may let go of, opened longest ago first.
    std::vector<CNodeRuntimeInfo*> GetOpenedSongLists() const;
    // Unregisters the node, frees its store blocks and the node, and clears
    // the caller's pointer. Its parent and children are the caller's to handle.
    int DestroyRuntimeInstance(CNodeRuntimeInfo*& pNode);
    int GetPageForURL(stChechHealthParam_t* pRequest);

    // Tree-level parsing events.
    int ProcessManualCreateChildEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext);
    int ProcessWalkAllNodeChildEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext);
    // Kind 4 destroys the node itself, kind 5 only its children.
    int ProcessManualDestroyNodeEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext);

    // The variable evaluator (the language itself is CVarEvaluator's, with
    // its storage in the worker context). Each 0 or -1 unless stated.
    int CalcVarValue(const char* pszFormat, const char* pszVarList, CalcVarValueContext* pContext,
                     char* pOut, uint32_t uiOutSize);
    bool JudgeCondition(const char* pszCondition, CalcVarValueContext* pContext);
    // 0 when the match is kept by the configuration's FilterCondition, -1 when filtered.
    int CheckFilterCondition(CalcVarValueContext* pContext);
    // 0 when the match's unique key is new (and now recorded), -1 when it was
    // seen or cannot be computed.
    int CheckUniqueVar(CalcVarValueContext* pContext);
    // Index of the first MetaInfo rule that holds, or -1.
    int MatchMetaInfoRule(CalcVarValueContext* pContext);

private:
    // Frees every node in memory, leaving the store alone.
    void DropAllNodesInMemory();
    // Frees a node that is not registered (creation failed after its handle
    // was made), and gives its blocks back to the store.
    void FreeUnregisteredNode(CNodeRuntimeInfo* pNode);
    // Steps of a creation that take store blocks: the handle, the node and
    // its record written. The node (not linked, not registered) or null.
    CNodeRuntimeInfo* StoreNewNode(CNodeConfigInfo* pConfigInfo, stNodeRuntimeInfo_t* pInfo);
    void ReleaseChildren(CNodeRuntimeInfo* pList);
    void ForgetOpened(CNodeRuntimeInfo* pNode);

    struct stBinding_t {
        uint32_t uiIndex;  // the slot of the first registered node with this code
        uint32_t uiCount;  // registered nodes with this code
    };

    IRuntimeTreeOwner* m_pOwnerConnector;
    CNodeRuntimeInfo* m_pRootNode = nullptr;
    std::unordered_map<std::string, stBinding_t> m_pNodeIndexMap;
    std::vector<CNodeRuntimeInfo*> m_NodeItemList;
    CSiteConfigInfo* m_pSiteConfigInfo;
    CSiteRuntimeInfoFile* m_pSiteInfoStorage;
    // The song lists that may be let go, by the count of the opening that
    // stamped them (each node's m_uiOpenedSerial).
    std::map<uint64_t, CNodeRuntimeInfo*> m_OpenedSongLists;
    uint64_t m_uiOpenSerial = 0;
};

}  // namespace siftery
