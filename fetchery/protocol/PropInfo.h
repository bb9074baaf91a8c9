#pragma once
// One property (name and value) of a metadata item.

#include "CKRSMsgContent.h"

struct PropInfo {
    char PropName[KRS_PROPNAME_MAX + 1] = {};
    char PropValue[KRS_PROPVALUE_MAX + 1] = {};
};
