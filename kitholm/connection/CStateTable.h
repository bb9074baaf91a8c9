#pragma once
// The table of one state machine of an engine: in state order (index 0 is the
// initial state), the class name of each state and its single instance. Each
// machine fills its table once at library load; the instances hold no
// per-owner data and are shared by every owner of that machine. Look-ups are
// lock-free once filled.
//
// States are made through Instance<T>(), a process-wide single instance per
// state class created on first use under a mutex (ACE_Singleton).

#include <cstddef>
#include <cstring>

#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>

namespace kitholm {

// The single instance of state class T, created on first use. Never null
// unless memory is short.
template <class T>
T* StateInstance() {
    return ACE_Singleton<T, ACE_Thread_Mutex>::instance();
}

template <class TState, size_t N>
class CStateTable {
public:
    struct stEntry_t {
        const char* szName;
        TState* pInstance;
    };

    // Fills entry `nIndex`. Library load only. -1 for an index out of range.
    int Set(int nIndex, const char* szName, TState* pInstance) {
        if (nIndex < 0 || static_cast<size_t>(nIndex) >= N) return -1;
        m_entries[nIndex] = stEntry_t{szName, pInstance};
        return 0;
    }
    // The instance at `nIndex`, or null.
    TState* GetState(int nIndex) const {
        if (nIndex < 0 || static_cast<size_t>(nIndex) >= N) return nullptr;
        return m_entries[nIndex].pInstance;
    }
    // The class name at `nIndex`, or "" (never null).
    const char* GetName(int nIndex) const {
        if (nIndex < 0 || static_cast<size_t>(nIndex) >= N || m_entries[nIndex].szName == nullptr)
            return "";
        return m_entries[nIndex].szName;
    }
    // The instance registered under the class name `szName`, or null.
    TState* Find(const char* szName) const {
        if (szName == nullptr) return nullptr;
        for (const stEntry_t& e : m_entries) {
            if (e.szName != nullptr && std::strcmp(e.szName, szName) == 0) return e.pInstance;
        }
        return nullptr;
    }
    // The index of `pState`, or -1.
    int IndexOf(const TState* pState) const {
        for (size_t i = 0; i < N; ++i) {
            if (pState != nullptr && m_entries[i].pInstance == pState) return static_cast<int>(i);
        }
        return -1;
    }
    static constexpr size_t Size() { return N; }

private:
    stEntry_t m_entries[N] = {};
};

}  // namespace kitholm
