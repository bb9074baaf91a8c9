/*
 * Carries one text under tag 1; the limit of 512 leaves one byte of ADRContent for the terminator.
 */
#include "CKRSADRReport.h"

#include <cstring>

void CKRSADRReport::Clear() {
    memset(ADRContent, 0, sizeof(ADRContent));
}

int CKRSADRReport::Parse() {
    return ParseText(1, ADRContent, sizeof(ADRContent) - 1, "ADRContent");
}

int CKRSADRReport::Build() {
    return BuildText(1, ADRContent, sizeof(ADRContent) - 1, "ADRContent");
}
