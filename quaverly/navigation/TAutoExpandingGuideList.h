#pragma once
// The auto-run list: guide nodes expanded one after another without the
// user, and the songs under them downloaded. Guide nodes tell it when they
// were appended and how their expansion ended.
//
// So far only the guide nodes' side: the list of nodes; running it, its
// break points and the songs' side are completed with the song nodes.
//
// User-interface thread only.

#include <vector>

class TGlobalGuideNode;

class TAutoExpandingGuideList {
public:
    virtual ~TAutoExpandingGuideList() = default;

    // Appends the node once.
    virtual void AddNode(TGlobalGuideNode* ANode);
    // The node's expansion ended, successfully or not.
    virtual void NodeActioned(TGlobalGuideNode* /*ANode*/, bool /*ASucceeded*/) {}
    const std::vector<TGlobalGuideNode*>& Nodes() const { return FNodes; }

private:
    std::vector<TGlobalGuideNode*> FNodes;
};
