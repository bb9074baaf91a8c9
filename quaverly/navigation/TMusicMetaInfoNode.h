#pragma once
// The song node of the global user tree and its observers of the song's
// metadata item and metadata-item task.
//
// So far only what the guide nodes and payloads need: the node with its
// payload, and the two observers' detach calls. The song's status, its
// download, the auto-run and the observers' reactions are completed with the
// song nodes.
//
// User-interface thread only.

#include <memory>
#include <string>

#include "quaverly/navigation/TNodeInfo.h"
#include "quaverly/navigation/TNotifyTreeView.h"

// Observes the song's metadata item.
class TMusicNodeMIContext {
public:
    virtual ~TMusicNodeMIContext() = default;
    virtual void DetachFromMetaInfo() {}
};

// Observes the song's metadata-item task.
class TMusicNodeMITaskContext {
public:
    virtual ~TMusicNodeMITaskContext() = default;
    virtual void DetachFromMITask() {}
};

class TMusicMetaInfoNode : public TNotifyTreeNode {
public:
    TMusicMetaInfoNode(const std::string& AKey, const std::string& ACaption)
        : TNotifyTreeNode(AKey, ACaption), FInfo(std::make_unique<TMusicNodeInfo>(AKey, ACaption)) {}
    TNodeInfo* GetNodeInfo() override { return FInfo.get(); }
    TMusicNodeInfo* MusicInfo() const { return FInfo.get(); }

private:
    std::unique_ptr<TMusicNodeInfo> FInfo;
};
