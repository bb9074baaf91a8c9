/*
 * Frees the payload of events that are thrown away and turns event codes into names for logging.
 * pData is untyped, so the event code alone decides which type is deleted; code and payload must
 * therefore agree when an event is filled in.
 */
#include "SGEvent.h"

#include <cstring>

#include "ChechHealthParam.h"
#include "log/CLogger.h"

namespace siftery {

void FreeEventPayload(stStdEvent_t* pEvent) {
    if (pEvent == nullptr || pEvent->pData == nullptr) return;
    switch (pEvent->uiEventCode) {
        case ET_CREATE_TASK_REQ:
        case ET_CREATE_AND_START_REQ:
            delete static_cast<stTaskInfo_t*>(pEvent->pData);
            break;
        case ET_MANUAL_CREATE_CHILD_REQ: {
            // The record has no destructor to free its two texts, so they go first; delete[]
            // accepts null for either.
            auto* pParam = static_cast<stManualCreateChildParam_t*>(pEvent->pData);
            delete[] pParam->pszInputVar;
            delete[] pParam->pszChildNodeCfgID;
            delete pParam;
            break;
        }
        case ET_GETPAGE: {
            auto* pRequest = static_cast<stChechHealthParam_t*>(pEvent->pData);
            // Without the flag the request still belongs to its maker, and only the event's
            // pointer to it is cleared below. With it, the destructor also releases the head and
            // body blocks.
            if (pRequest->bReleaseWhenDropped) delete pRequest;
            break;
        }
        case ET_TCP_CONNECT:
        case ET_TCP_MESSAGE_SEND:
        case ET_TCP_MESSAGE_RECV:
            return;  // the connection's own message block, not the event's
        default:
            // Any payload under codes 101 to 119 is deleted as an stNodeEventInfo_t. An output
            // event carrying another type needs its own case above, or it would be deleted as the
            // wrong type. Code 301, for example, falls outside the range and returns with pData
            // untouched.
            if (pEvent->uiEventCode >= ET_CREATE_TASK_RSP &&
                pEvent->uiEventCode <= ET_RUNTIME_NODE_RELEASED)
                delete static_cast<stNodeEventInfo_t*>(pEvent->pData);
            else
                return;  // nothing else carries a payload of its own
            break;
    }
    // Cleared so that a second call on the same event returns at the top instead of freeing twice.
    pEvent->pData = nullptr;
}

namespace {
// Codes 10 to 13 and 116 are valid events but have no entry here, so they return null just like an
// undefined code.
const char* EventName(uint32_t uiCode) {
    switch (uiCode) {
        case 1: return "Event_Create_Task_Request";
        case 2: return "Event_Delete_Task_Request";
        case 3: return "Event_Start_Task_Request";
        case 4: return "Event_Stop_Task_Request";
        case 5: return "Event_Update_Task_Request";
        case 6: return "Event_CreateNode_Request";
        case 7: return "Event_DoActionNode_Request";
        case 8: return "Event_Create_And_Start_Task_Request";
        case 9: return "Event_Stop_And_Delete_Task_Request";
        case 101: return "Event_Create_Task_Response";
        case 102: return "Event_Delete_Task_Response";
        case 103: return "Event_Start_Response";
        case 104: return "Event_Stop_Response";
        case 105: return "Event_Update_Response";
        case 106: return "Event_Log_Output";
        case 108: return "Event_HeartBeat_Come";
        case 109: return "Event_RuntimeNode_Created";
        case 110: return "Event_RuntimeNode_Actioned";
        case 111: return "Event_Create_and_Start_Task_Response";
        case 112: return "Event_Stop_and_Delete_Task_Response";
        case 113: return "Event_SG_ServiceProvider_Stop";
        case 114: return "Event_ManualCrtChild_Actioned";
        case 115: return "Event_SGSiteCfgFile_Upgraded";
        case 117: return "Event_RegexExceptionAlarm";
        case 118: return "Event_CheckHealth_Response";
        case 119: return "Event_RuntimeNode_Released";
        case 201: return "Event_Tcp_Connect";
        case 202: return "Event_Tcp_Accept";
        case 203: return "Event_Tcp_Message_Send";
        case 204: return "Event_Tcp_Message_Recv";
        case 301: return "Event_Schedule_TimeUp";
        case 401: return "Event_GetPage";
        default: return nullptr;
    }
}
}  // namespace

void EventCodeToStr(uint32_t uiEventCode, char* szBuffer, uint32_t uiBufferLen) {
    // A buffer that is too small is not even terminated, so the caller must not read it
    // afterwards.
    if (szBuffer == nullptr || uiBufferLen < 256) return;
    szBuffer[0] = '\0';
    const char* szName = EventName(uiEventCode);
    if (szName == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Unknown v_uiEventCode %u in <EventCodeToStr>", uiEventCode);
        return;
    }
    // The unbounded copy fits because the check above ensures 256 bytes and every name in the
    // table is far shorter.
    std::strcpy(szBuffer, szName);
}

}  // namespace siftery
