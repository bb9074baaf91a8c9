#include "quaverly/navigation/TNotifyTreeView.h"

#include <algorithm>

TNotifyTreeNode::TNotifyTreeNode(const std::string& AKey, const std::string& ACaption)
    : FKey(AKey), FCaption(ACaption) {}

TNotifyTreeNode::~TNotifyTreeNode() = default;

TNotifyTreeNode* TNotifyTreeNode::Child(int32_t AIndex) const {
    if (!FChildren || AIndex < 0 || AIndex >= ChildCount()) return nullptr;
    return (*FChildren)[static_cast<size_t>(AIndex)];
}

int32_t TNotifyTreeNode::IndexOfChild(const TNotifyTreeNode* ANode) const {
    if (!FChildren) return -1;
    auto it = std::find(FChildren->begin(), FChildren->end(), ANode);
    return it == FChildren->end() ? -1 : static_cast<int32_t>(it - FChildren->begin());
}

TNotifyTreeView::TNotifyTreeView() = default;

TNotifyTreeView::~TNotifyTreeView() {
    Clear();
}

void TNotifyTreeView::Clear(const std::function<void(TNotifyTreeNode*)>& ABeforeFree) {
    // Walked with a stack of its own: a tree may be far deeper than the
    // thread's stack would allow a walk by calls.
    if (ABeforeFree) {
        std::vector<TNotifyTreeNode*> pending(FTopNodes.rbegin(), FTopNodes.rend());
        while (!pending.empty()) {
            TNotifyTreeNode* node = pending.back();
            pending.pop_back();
            ABeforeFree(node);
            if (node->FChildren)
                pending.insert(pending.end(), node->FChildren->rbegin(), node->FChildren->rend());
        }
    }
    FKeyTable.Clear();
    for (TNotifyTreeNode* node : FTopNodes) FreeSubtree(node);
    FTopNodes.clear();
    FRoot = nullptr;
}

void TNotifyTreeView::FreeSubtree(TNotifyTreeNode* ANode) {
    // Parents before children, the last child first; freed the other way
    // round, every node goes after its children, the first child first.
    std::vector<TNotifyTreeNode*> order, pending{ANode};
    while (!pending.empty()) {
        TNotifyTreeNode* node = pending.back();
        pending.pop_back();
        order.push_back(node);
        if (node->FChildren)
            pending.insert(pending.end(), node->FChildren->begin(), node->FChildren->end());
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) delete *it;
}

bool TNotifyTreeView::AddNode(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode) {
    if (ANode == nullptr) return false;
    if (AParent != nullptr && AParent->FChildKeys) {
        auto it = AParent->FChildKeys->find(ANode->FKey);
        if (it != AParent->FChildKeys->end()) {
            ++FSiblingKeysCompared;
            return false;
        }
    }
    ANode->FView = this;
    if (AParent == nullptr) {
        ANode->FParent = nullptr;
        FRoot = ANode;
        FTopNodes.push_back(ANode);
    } else {
        if (!AParent->FChildren) {
            AParent->FChildren = std::make_unique<std::vector<TNotifyTreeNode*>>();
            AParent->FChildKeys =
                std::make_unique<std::unordered_map<std::string_view, TNotifyTreeNode*>>();
        }
        ANode->FParent = AParent;
        AParent->FChildren->push_back(ANode);
        AParent->FChildKeys->emplace(ANode->FKey, ANode);
    }
    FKeyTable.Add(ANode->FKey, ANode);
    ANode->OnNodeCreate();
    return true;
}

TNotifyTreeNode* TNotifyTreeView::FindNode(const std::string& AKey) const {
    return static_cast<TNotifyTreeNode*>(FKeyTable.ValueOf(AKey));
}

void TNotifyTreeView::DeleteNodeByKey(const std::string& AKey) {
    if (TNotifyTreeNode* node = FindNode(AKey)) DeleteSubtree(node);
}

void TNotifyTreeView::DeleteNode(TNotifyTreeNode* ANode) {
    if (ANode != nullptr) DeleteNodeByKey(ANode->FKey);
}

bool TNotifyTreeView::DeleteSubtree(TNotifyTreeNode* ANode) {
    bool bAllow = true;
    ANode->OnNodeDelete(bAllow);
    if (!bAllow) return false;
    // Children first, each asked before its own children go; the path from
    // ANode down to the node being emptied is kept here rather than in calls.
    std::vector<TNotifyTreeNode*> path{ANode};
    while (!path.empty()) {
        TNotifyTreeNode* node = path.back();
        if (node->ChildCount() > 0) {
            TNotifyTreeNode* child = node->Child(0);
            bAllow = true;
            child->OnNodeDelete(bAllow);
            // A child that refuses keeps the path above it in place, else
            // the loop would never see the child list empty.
            if (!bAllow) return false;
            path.push_back(child);
            continue;
        }
        path.pop_back();
        // Its own entry, not the newest one of the same key elsewhere in the tree.
        FKeyTable.RemoveItem(node->FKey, node);
        if (TNotifyTreeNode* parent = node->FParent) {
            auto& list = *parent->FChildren;
            list.erase(std::find(list.begin(), list.end(), node));
            parent->FChildKeys->erase(node->FKey);
            if (list.empty()) {
                parent->FChildren.reset();
                parent->FChildKeys.reset();
            }
        } else {
            FTopNodes.erase(std::remove(FTopNodes.begin(), FTopNodes.end(), node), FTopNodes.end());
            if (FRoot == node) FRoot = nullptr;
        }
        delete node;
    }
    return true;
}
