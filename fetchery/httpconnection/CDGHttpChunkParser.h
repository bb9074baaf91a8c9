#pragma once
// Fetchery's name for the chunk parser both engines share.

#include "http/CHttpChunkParser.h"

using CDGHttpChunkParser = kitholm::CHttpChunkParser;
using kitholm::FindHttpHeadEnd;
using kitholm::HttpHeadForLog;
