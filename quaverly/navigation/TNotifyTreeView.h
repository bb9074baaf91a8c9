#pragma once
// A tree of nodes that carry a text key unique among their siblings, found
// by key through a key table in constant time, and that tell their own
// subclass when they are inserted, asked to be deleted, or sent a command.
// The tree knows nothing of categories or songs: guide, song and offline
// nodes derive from TNotifyTreeNode and give the notifications meaning.
//
// The view owns the nodes it accepted; a node AddNode refused still belongs
// to its creator. User-interface thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TCommandParam;
class TNodeInfo;
class TNotifyTreeView;

class TNotifyTreeNode {
public:
    TNotifyTreeNode(const std::string& AKey, const std::string& ACaption);
    // Frees the child list, not the children.
    virtual ~TNotifyTreeNode();
    TNotifyTreeNode(const TNotifyTreeNode&) = delete;
    TNotifyTreeNode& operator=(const TNotifyTreeNode&) = delete;

    // Called once, right after the node entered a view and its key table.
    virtual void OnNodeCreate() {}
    // AAllow arrives true; false refuses the deletion.
    virtual void OnNodeDelete(bool& /*AAllow*/) {}
    virtual void DoCommand(TCommandParam& /*ACommand*/) {}
    // The node's payload (owned by the node), null here.
    virtual TNodeInfo* GetNodeInfo() { return nullptr; }

    TNotifyTreeView* View() const { return FView; }
    TNotifyTreeNode* Parent() const { return FParent; }
    int32_t ChildCount() const { return FChildren ? static_cast<int32_t>(FChildren->size()) : 0; }
    // Null for an index out of range.
    TNotifyTreeNode* Child(int32_t AIndex) const;
    // -1 when ANode is not a child.
    int32_t IndexOfChild(const TNotifyTreeNode* ANode) const;
    bool HasChildList() const { return FChildren != nullptr; }

    // Fixed once the node is in a view: its parent finds it by this key.
    const std::string& Key() const { return FKey; }
    const std::string& Caption() const { return FCaption; }
    // Days since 1899-12-30; 0 at creation.
    TDateTime LastUpdateTime = 0;

protected:
    std::string FKey;
    std::string FCaption;

private:
    friend class TNotifyTreeView;
    TNotifyTreeView* FView = nullptr;
    TNotifyTreeNode* FParent = nullptr;
    std::unique_ptr<std::vector<TNotifyTreeNode*>> FChildren;
    // The children by key, kept with FChildren (views of the children's own
    // keys), so that adding to a parent of many children stays constant time.
    std::unique_ptr<std::unordered_map<std::string_view, TNotifyTreeNode*>> FChildKeys;
};

class TNotifyTreeView {
public:
    enum { kKeyTableBuckets = 50000 };

    TNotifyTreeView();
    // Frees every node, children before parents, without asking them.
    ~TNotifyTreeView();
    TNotifyTreeView(const TNotifyTreeView&) = delete;
    TNotifyTreeView& operator=(const TNotifyTreeView&) = delete;

    // Inserts ANode under AParent (none: it becomes the root); false, the
    // tree unchanged, for a null node or a key one of AParent's children
    // already has. On true the view owns the node and has called its OnNodeCreate.
    bool AddNode(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode);
    // Deletes the node with the key and its subtree, children first, unless
    // it refuses. A child that refuses stays, and so do its ancestors up to
    // the node asked for; the children deleted before it stay deleted.
    void DeleteNodeByKey(const std::string& AKey);
    void DeleteNode(TNotifyTreeNode* ANode);
    // The node added last with the key, or null.
    TNotifyTreeNode* FindNode(const std::string& AKey) const;
    TNotifyTreeNode* Root() const { return FRoot; }
    // Frees every node as the destructor does, first showing each to
    // ABeforeFree (parents before children) when given.
    void Clear(const std::function<void(TNotifyTreeNode*)>& ABeforeFree = {});
    // Siblings AddNode has looked at to refuse a repeated key since the view
    // was made: only the one of the same key, as a parent finds its children
    // by key rather than walking them.
    uint64_t SiblingKeysCompared() const { return FSiblingKeysCompared; }

private:
    // True when ANode and its subtree are gone. Loops, never recursion, here
    // and in every walk of the tree: its depth has no bound of its own.
    bool DeleteSubtree(TNotifyTreeNode* ANode);
    static void FreeSubtree(TNotifyTreeNode* ANode);

    TNotifyTreeNode* FRoot = nullptr;
    THashTable FKeyTable{kKeyTableBuckets};
    // Every node added without a parent: the root and earlier roots.
    std::vector<TNotifyTreeNode*> FTopNodes;
    uint64_t FSiblingKeysCompared = 0;
};
