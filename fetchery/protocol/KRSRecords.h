#pragma once
// The nested records and lists of the Kestrum commands.

#include "CKRSDPItemList.h"
#include "CKRSPropInfoList.h"
#include "CKRSPropNameList.h"
#include "CKRSSubGuideCatList.h"
#include "CKRSSubMetaInfoList.h"
#include "PropInfo.h"
#include "SubMetaInfoItem.h"
