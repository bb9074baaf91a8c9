// Kestrum messages as the Kestrum client receives them.
#include "EnvelopeFuzz.h"
#include "protocol/CKRSMessage.h"

namespace {
// All codes but the last come in pairs, a multiple of ten and the number after it; 99 falls
// outside that pattern and has no partner.
const uint32_t kCodes[] = {10,  11,  60,  61,  70,  71,  80,  81,  100, 101, 110, 111, 120,
                           121, 130, 131, 140, 141, 150, 151, 160, 161, 170, 171, 99};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzEnvelope<CKRSMessage, CKRSMsgHeader, CKRSMsgContent>(data, size, KRS_MSG_MAGIC,
                                                                    kCodes);
}
