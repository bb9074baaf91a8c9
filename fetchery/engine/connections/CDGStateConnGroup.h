#pragma once
// A connection group driven by a machine of the five group states (Init,
// GetInfo, GetInfoOk, GetData, GetDataOk): the HTTP and FTP groups. TGroup is
// the protocol's group (deriving from this), TEvent its two-word event record,
// TTable its state table. Process thread only.

#include <cstdint>

#include "CDGGroupStates.h"
#include "CDGLogicConnGroup.h"
#include "log/CLogger.h"

template <class TGroup, class TEvent, class TTable>
class CDGStateConnGroup : public CDGLogicConnGroup {
public:
    // The current state's answer: a group code (0 goes on).
    int ProcessEvent(uint32_t uiCode, void* pValue) override {
        TEvent stEvent{uiCode, pValue};
        if (m_pCurrentState == nullptr) return -1;
        return m_pCurrentState->service(static_cast<TGroup*>(this), &stEvent);
    }
    int ProcessEvent(uint32_t uiCode) override { return ProcessEvent(uiCode, nullptr); }
    // 1..5 for Init..GetDataOk, 0 for none.
    int GetStateIndex() override { return m_pCurrentState == nullptr ? 0 : m_nStateIndex + 1; }

    void SetState(int nIndex) {
        m_nStateIndex = nIndex;
        m_pCurrentState = TTable::GetState(nIndex);
    }
    int GetCurrentIndex() const { return m_nStateIndex; }

    CDGGroupState<TGroup, TEvent>* m_pCurrentState = nullptr;
    int32_t m_eFlowStatus = 0;

protected:
    // After the base init: the Init state, and the flow the record asks for
    // (straight to the data when the file information is known).
    void EnterInit() {
        SetState(TTable::STATE_INIT);
        m_eFlowStatus = m_stConnGroupInfo.bFileInfoKnown != 0 ? 1 : 0;
        KH_LOG(LOG_LEVEL_STA,
               m_eFlowStatus == 1
                   ? "%s being created successfully and come to init status with useflow getdatadirect"
                   : "%s being created successfully and come to init status with useflow getinfofirst",
               m_szGroupIDPrintInfo);
    }
    // Before the base fini.
    void LeaveStates() {
        LogStateChange("Destroyed", nullptr);
        SetState(TTable::STATE_INIT);
    }

private:
    int m_nStateIndex = 0;
};
