#include "quaverly/navigation/TNavigateBrowser.h"

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/navigation/TGUISGTask.h"

TNavigateBrowser::TNavigateBrowser(TGUISGTask* ATask, TBrowserManager* AManager)
    : FTaskContext(std::make_unique<TNavigateTaskContext>(ATask, this)), FBrowserManager(AManager) {
    if (FTaskContext->HandleCreateRootNode() != 0)
        WriteLogFmt(1, "%s NavigateBrowser Create Root Node Request failed in <TNavigateBrowser.Create>!",
                    TaskName().c_str());
    else
        WriteLogFmt(2, "%s NavigateBrowser Create Root Node Request Success in <TNavigateBrowser.Create>!",
                    TaskName().c_str());
}

TNavigateBrowser::~TNavigateBrowser() = default;

std::string TNavigateBrowser::TaskName() const {
    TGUISGTask* task = FTaskContext->GetGUISGTask();
    return task ? task->Name() : std::string();
}
