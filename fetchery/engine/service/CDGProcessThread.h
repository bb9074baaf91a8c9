#pragma once
// The engine's single event loop. Its own message queue is the input queue:
// requests of the program, socket completions, ticks and file events, as pool
// event elements (DGEvent.h). It also owns the output queue that GuiResponse
// drains. Only this thread changes tasks, connections and the server talks'
// request tables. The queues, the stop and the loop are kitholm's; this
// class routes Fetchery's events.

#include <cstdint>

#include "DGEvent.h"
#include "IDGEventLoop.h"
#include "service/CProcessThreadBase.h"

class CDGTaskManager;
class CDGPieceManager;
class CDGConnectionManager;
class CDGServerTalk;
class CKRSServerTalk;

class CDGProcessThread final : public kitholm::CEventLoop<stEventElement_t> {
public:
    CDGProcessThread();
    ~CDGProcessThread() override;

    // Program thread, service start. Takes the components it drives and the
    // event pool, creates the output queue and sets the queue bounds.
    int init(CDGTaskManager* pTaskManager, CDGPieceManager* pPieceManager,
             CDGConnectionManager* pConnectionManager, CDGServerTalk* pDGServerTalk,
             CKRSServerTalk* pKRSServerTalk, int nEventPoolID);

    // Queue bounds: 450 elements, waiting puts resume at 409.
    enum { QUEUE_MAX_ELEMENTS = 450, QUEUE_RESUME_ELEMENTS = 409 };

protected:
    // Routes one event; the components decide.
    void HandleEvent(stEventElement_t* pElement) override;
    void FreePayload(stEventElement_t* pElement, bool bOutput) override;

private:
    void Answer(uint32_t uiCode, int32_t nValue, const stEventElement_t* pElement);

    CDGTaskManager* m_pTaskManager = nullptr;
    CDGPieceManager* m_pPieceManager = nullptr;
    CDGConnectionManager* m_pConnectionManager = nullptr;
    CDGServerTalk* m_pDGServerTalk = nullptr;
    CKRSServerTalk* m_pKRSServerTalk = nullptr;
};
