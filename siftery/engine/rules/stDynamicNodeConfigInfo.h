#pragma once
// The program's replacement of node kinds' metadata rules crosses the library
// boundary: its layout is the exported one.

#include "SifteryApi.h"

using siftery::SG_MAX_META_INFO_RULE_NUM;
using siftery::stDynamicNodeConfigInfo_t;
