#pragma once
// The peer messages 1000 to 1007.

#include "CDGPeerMsg.h"
#include "CDGPeerMsg1000.h"
#include "CDGPeerMsg1001.h"
#include "CDGPeerMsg1002.h"
#include "CDGPeerMsg1003.h"
#include "CDGPeerPieceMsg.h"
#include "CDGPeerMsg1004.h"
#include "CDGPeerMsg1005.h"
#include "CDGPeerMsg1006.h"
#include "CDGPeerMsg1007.h"
