#pragma once
// The category manager's subscription to the downloading-task agent: a task
// whose song finished its required files files that song.

#include "quaverly/category/TDownloadingTaskAgent.h"

class TCategoryManager;

class TCMInheritDTAContext : public TDTAContext {
public:
    TCMInheritDTAContext(TCategoryManager* AOwner, TDownloadingTaskAgent* AAgent);
    void OnMITaskStatusUpdate(TMITask* ATask) override;

    TCategoryManager* Owner;
};
