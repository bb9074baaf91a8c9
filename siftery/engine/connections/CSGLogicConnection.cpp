/*
 * Base behaviour of a page connection: it takes over its creation record, formats its ID text and
 * logs state changes. SetEnvironment must precede init, which fails without the task finder handed
 * in there. BuildConnIDPrintInfo belongs after init, which copies the record it prints and empties
 * the text.
 */
#include "CSGLogicConnection.h"

#include <cstdio>
#include <cstring>

#include "log/CLogger.h"

namespace siftery {

// The null argument picks the form: no szFrom means created, no szTo means deleted, and with both
// null nothing is logged.
void PrintStateChangeLine(const char* szID, const char* szFrom, const char* szTo) {
    if (szFrom != nullptr && szTo != nullptr)
        KH_LOG(LOG_LEVEL_STA, "%s change from %s to %s", szID, szFrom, szTo);
    else if (szTo != nullptr)
        KH_LOG(LOG_LEVEL_STA, "%s being created successfully and come to %s status", szID, szTo);
    else if (szFrom != nullptr)
        KH_LOG(LOG_LEVEL_STA, "%s being deleted successfully and come to %s status", szID, szFrom);
}

CSGLogicConnection::CSGLogicConnection() = default;

CSGLogicConnection::~CSGLogicConnection() = default;

int CSGLogicConnection::init(const stConnInfo_t& stConnInfo) {
    m_stConnInfo = stConnInfo;
    std::memset(m_uiCounters, 0, sizeof(m_uiCounters));
    m_pNext = nullptr;
    m_szIDInfo[0] = '\0';
    pUrlAddress = nullptr;
    m_nStopReason = -2;
    // fini leaves m_pEnvTaskFinder alone, so a later init finds it again.
    m_pTaskFinder = m_pEnvTaskFinder;
    return m_pTaskFinder == nullptr ? -1 : 0;
}

void CSGLogicConnection::fini() {
    // Drops the record's request and proxy pointers without freeing them, as the connection owns
    // neither.
    std::memset(&m_stConnInfo, 0, sizeof(m_stConnInfo));
    m_pNext = nullptr;
    m_szIDInfo[0] = '\0';
    std::memset(m_uiCounters, 0, sizeof(m_uiCounters));
    pUrlAddress = nullptr;
}

int CSGLogicConnection::ProcessEvent(uint32_t, stStdEvent_t*) {
    return 0;
}

void CSGLogicConnection::ResetCounters() {
    std::memset(m_uiCounters, 0, sizeof(m_uiCounters));
}

void CSGLogicConnection::DetailReport() {}

void CSGLogicConnection::BuildConnIDPrintInfo() {
    const stConnParent_t& p = m_stConnInfo.stParent;
    // Task 7, group 3 and connection 12 give "(ETK7,SK1,GP3,CN12)"; any other subtask type is
    // logged and printed as SK0.
    if (p.eSubTaskType == SG_SUBTASK_DIRECT) {
        std::snprintf(m_szIDInfo, sizeof(m_szIDInfo), "(ETK%d,SK1,GP%d,CN%d)", p.nTaskID,
                      p.nGroupID, m_stConnInfo.nConnID);
        return;
    }
    KH_LOG(LOG_LEVEL_ERR,
           "Defence Code Check, unexpect subtasktype %d in <CSGLogicConnGroup::BuildGroupIDPrintInfo>",
           p.eSubTaskType);
    std::snprintf(m_szIDInfo, sizeof(m_szIDInfo), "(ETK%d,SK0,GP%d,CN%d)", p.nTaskID, p.nGroupID,
                  m_stConnInfo.nConnID);
}

}  // namespace siftery
