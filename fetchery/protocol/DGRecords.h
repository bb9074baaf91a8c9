#pragma once
// The nested records and lists of the DG commands.

#include "CDGPeerInfoList.h"
#include "CDGResourceInfo.h"
#include "CDGURLInfoList.h"
#include "CDGUpdateDGIList.h"
