#pragma once
// The publishers of this folder call their subscribers in registration order.
// A subscriber may leave the list during its call, or make others leave or
// join: every subscriber still listed at its turn is called once, none that
// has gone is touched. The lists hold a handful of subscribers.

#include <algorithm>
#include <cstddef>
#include <vector>

template <class T, class F>
void NotifySubscribers(const std::vector<T*>& AList, F AOperation) {
    if (AList.empty()) return;
    std::vector<T*> called;
    for (;;) {
        T* pNext = nullptr;
        for (T* p : AList)
            if (std::find(called.begin(), called.end(), p) == called.end()) {
                pNext = p;
                break;
            }
        if (pNext == nullptr) return;
        called.push_back(pNext);
        AOperation(pNext);
    }
}

// Appends unless present; false when it was there already.
template <class T>
bool AddSubscriber(std::vector<T*>& AList, T* AItem) {
    if (AItem == nullptr || std::find(AList.begin(), AList.end(), AItem) != AList.end()) return false;
    AList.push_back(AItem);
    return true;
}

// False when it was not there.
template <class T>
bool RemoveSubscriber(std::vector<T*>& AList, T* AItem) {
    auto it = std::find(AList.begin(), AList.end(), AItem);
    if (it == AList.end()) return false;
    AList.erase(it);
    return true;
}
