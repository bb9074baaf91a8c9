// DG messages as the DG client receives them.
#include "EnvelopeFuzz.h"
#include "protocol/CDGMessage.h"

namespace {
// A request's answer code is one higher: the heartbeat is 70 and its answer 71.
const uint32_t kCodes[] = {10,   11,   20,   21,   30,   31,   40,   41,  50,  51,
                           60,   61,   70,   71,   80,   81,   90,   100, 101, 1000,
                           1001, 1002, 1003, 1004, 1005, 1006, 1007, 55};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No size check comes first, so FuzzEnvelope must cope with empty input.
    return FuzzEnvelope<CDGMessage, CDGMsgHeader, CDGMsgContent>(data, size, DG_MSG_MAGIC, kCodes);
}
