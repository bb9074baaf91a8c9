// The last-update time of an offline cache line: any text the parser takes
// writes back as a text that reads back to the same time.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quaverly/navigation/TOffLineGuideNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) return 0;
    const std::string strText(reinterpret_cast<const char*>(data), size);
    TDateTime fTime = -1;
    if (!ParseOffLineTimeText(strText, fTime)) return 0;
    const std::string strAgain = OffLineTimeText(fTime);
    TDateTime fAgain = -2;
    if (!ParseOffLineTimeText(strAgain, fAgain) || std::fabs(fAgain - fTime) > 1e-9) __builtin_trap();
    if (OffLineTimeText(fAgain) != strAgain) __builtin_trap();
    return 0;
}
