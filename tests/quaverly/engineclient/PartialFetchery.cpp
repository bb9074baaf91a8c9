// Every export the program binds from Fetchery but GuiGetUpgradeInfo, whose
// name is turned into another before the stubs are made.

#include "quaverly/engineclient/EngineExportList.h"

#define GuiGetUpgradeInfo GuiGetUpgradeInfo_left_out
#define QV_STUB(name)                                              \
    extern "C" __attribute__((visibility("default"))) int name() { \
        return 0;                                                  \
    }

QV_FETCHERY_EXPORTS(QV_STUB)
