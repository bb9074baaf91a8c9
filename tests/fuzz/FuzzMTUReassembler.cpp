// A stream of datagrams for the MTU reassembler: each is one length byte pair
// and its bytes; a leading 0xFF byte instead moves the clock and expires groups.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/CKRSMTUPackageManager.h"

namespace {
class FuzzManager : public CKRSMTUPackageManager {
public:
    FuzzManager() : CKRSMTUPackageManager(100, 60) {}
    int64_t m_nNow = 0;

protected:
    int64_t GetCurrentTime() override { return m_nNow; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzManager manager;
    std::vector<uint8_t> out(5012);
    size_t pos = 0;
    while (pos + 2 <= size) {
        if (data[pos] == 0xFF) {
            manager.m_nNow += data[pos + 1];
            manager.CheckTimeOut();
            pos += 2;
            continue;
        }
        size_t length = (size_t(data[pos]) << 8 | data[pos + 1]) % 1100;
        pos += 2;
        if (length > size - pos) length = size - pos;
        std::vector<uint8_t> datagram(data + pos, data + pos + length);
        // Short datagrams get a package head so that groups form often.
        if (datagram.size() >= 12) {
            datagram[0] = 0;
            datagram[1] = 0;
            datagram[2] = 0x1B;
            datagram[3] = 0x2A;
            datagram[4] = datagram[5] = datagram[6] = 0;
            datagram[8] = datagram[9] = datagram[10] = 0;
        }
        pos += length;
        uint32_t outLength = uint32_t(out.size());
        if (manager.Mediate(nullptr, datagram.data(), uint32_t(datagram.size()), out.data(),
                            &outLength)) {
            if (outLength > out.size()) __builtin_trap();
        }
    }
    return 0;
}
