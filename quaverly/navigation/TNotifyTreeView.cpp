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
    if (ABeforeFree) {
        std::function<void(TNotifyTreeNode*)> visit = [&](TNotifyTreeNode* ANode) {
            ABeforeFree(ANode);
            for (int32_t i = 0; i < ANode->ChildCount(); ++i) visit(ANode->Child(i));
        };
        for (TNotifyTreeNode* node : FTopNodes) visit(node);
    }
    FKeyTable.Clear();
    for (TNotifyTreeNode* node : FTopNodes) FreeSubtree(node);
    FTopNodes.clear();
    FRoot = nullptr;
}

void TNotifyTreeView::FreeSubtree(TNotifyTreeNode* ANode) {
    if (ANode->FChildren)
        for (TNotifyTreeNode* child : *ANode->FChildren) FreeSubtree(child);
    delete ANode;
}

bool TNotifyTreeView::AddNode(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode) {
    if (ANode == nullptr) return false;
    if (AParent != nullptr && AParent->FChildren)
        for (const TNotifyTreeNode* sibling : *AParent->FChildren)
            if (sibling->FKey == ANode->FKey) return false;
    ANode->FView = this;
    if (AParent == nullptr) {
        ANode->FParent = nullptr;
        FRoot = ANode;
        FTopNodes.push_back(ANode);
    } else {
        if (!AParent->FChildren) AParent->FChildren = std::make_unique<std::vector<TNotifyTreeNode*>>();
        ANode->FParent = AParent;
        AParent->FChildren->push_back(ANode);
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
    // A child that refuses keeps this node in place, else the loop would
    // never see the child list empty.
    while (ANode->ChildCount() > 0)
        if (!DeleteSubtree(ANode->Child(0))) return false;
    // Its own entry, not the newest one of the same key elsewhere in the tree.
    FKeyTable.RemoveItem(ANode->FKey, ANode);
    if (TNotifyTreeNode* parent = ANode->FParent) {
        auto& list = *parent->FChildren;
        list.erase(std::find(list.begin(), list.end(), ANode));
        if (list.empty()) parent->FChildren.reset();
    } else {
        FTopNodes.erase(std::remove(FTopNodes.begin(), FTopNodes.end(), ANode), FTopNodes.end());
        if (FRoot == ANode) FRoot = nullptr;
    }
    delete ANode;
    return true;
}
