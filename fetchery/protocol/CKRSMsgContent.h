/*
 * Gives the Kestrum contents their request codes, their size limits and a base class that hands
 * the command code on to CMsgContent.
 */
#pragma once
// CKRSMsgContent: base of the Kestrum command contents.

#include <cstdint>

#include "CMsgContent.h"

// An answer uses its request's code plus 1, for example 130 and 131.
enum {
    KRS_OP_REGISTERMIINFO = 10,
    KRS_OP_QUERYMIPROPINFO = 100,
    KRS_OP_QUERYMIDPINFO = 110,
    KRS_OP_QUERYSUBGUIDECATEGORY = 120,
    KRS_OP_MODIFYSUBGUIDECATEGORY = 130,
    KRS_OP_QUERYSUBMETAINFO = 140,
    KRS_OP_MODIFYSUBMETAINFO = 150,
    KRS_OP_QUERYSUBSYSCATEGORY = 160,
    KRS_OP_ADRREPORT = 170,
};

const uint32_t KRS_KEY_SIZE = 20;
// The text limits leave out the closing null, so a name buffer takes 33 bytes.
const uint32_t KRS_PROPNAME_MAX = 32;
const uint32_t KRS_PROPVALUE_MAX = 256;
const uint32_t KRS_MAX_MIPROPNUM = 6;
const uint32_t KRS_MAX_SUBMETAINFO_PROPNUM = 3;
const uint32_t KRS_MAX_DPITEM = 3;
const uint32_t KRS_MAX_SUBCATEGORY = 30;
const uint32_t KRS_MAX_SUBMETAINFO = 15;

class CKRSMsgContent : public CMsgContent {
public:
    explicit CKRSMsgContent(uint32_t uiCmdOperationCode) : CMsgContent(uiCmdOperationCode) {}
};
