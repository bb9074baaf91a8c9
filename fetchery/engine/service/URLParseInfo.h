#pragma once
// The program's URL-parse record filled from a URL text and a URL text built
// from the record, as the URL exports offer them. Any thread; no state.

#include <cstdint>

#include "FetcheryApi.h"

enum { URL_PARSE_MAX_LENGTH = 1024 };

// 0 with the record zeroed and filled; -1 for a text that does not parse
// (the record untouched); -2 for a text longer than URL_PARSE_MAX_LENGTH.
int ParseURLToInfo(const char* szURL, stURLParseInfo_t* pInfo);
// 0 with the URL text in szBuf; -1 when it does not fit into uiBufSize bytes
// or cannot be built. The record's fields need not end inside their arrays.
int BuildURLFromInfo(const stURLParseInfo_t* pInfo, char* szBuf, uint32_t uiBufSize);
