#pragma once
// A counter kept between two bounds. Not thread-safe.

#include <cstdint>

class TRegionCount {
public:
    // The initial value is lowered to AMax first, then raised to AMin.
    TRegionCount(int32_t AMax, int32_t AMin, int32_t AInit)
        : FCurrent(AInit), FMax(AMax), FMin(AMin) {
        if (FCurrent > FMax) FCurrent = FMax;
        if (FCurrent < FMin) FCurrent = FMin;
    }

    void Inc() {
        if (FCurrent != FMax) ++FCurrent;
    }
    void Dec() {
        if (FCurrent != FMin) --FCurrent;
    }
    bool IsFull() const { return FCurrent == FMax; }
    int32_t Current() const { return FCurrent; }

private:
    int32_t FCurrent;
    int32_t FMax;
    int32_t FMin;
};
