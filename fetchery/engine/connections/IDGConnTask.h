#pragma once
// What a connection or connection group needs of the task it downloads for,
// and how a connection finds that task. CDGTask and CDGTaskManager implement
// these; the connection layers see nothing else of the task layer.
//
// Process thread only.

#include <cstdint>

class CDGLogicConnection;
class CDGPieceData;

class IDGConnTask {
public:
    // The next piece for a connection that holds none: 0 with *ppPieceData
    // set (or left null while the file is not named yet), 607 no piece, 609
    // the file is complete, -1. The piece belongs to the connection until it
    // hands it in (PieceCompleted) or back (PieceCanceled).
    virtual int GetPieceData(CDGLogicConnection* pLogicConnection, CDGPieceData** ppPieceData) = 0;
    // A piece received whole; `pLogicConnection` may be null for a group.
    virtual void PieceCompleted(CDGPieceData* pPiece, CDGLogicConnection* pLogicConnection) = 0;
    // A piece given back unfinished; `pLogicConnection` may be null.
    virtual void PieceCanceled(CDGPieceData* pPiece, CDGLogicConnection* pLogicConnection) = 0;
    // The file's size, learnt by a connection (the end of a chunked body).
    virtual void SendFileInfoComeEvent(uint32_t uiFileSize) = 0;
    // The program's URL of the task, and the page it was found on ("" none).
    virtual const char* GetOriginalURL() const = 0;
    virtual const char* GetRefURL() const = 0;

protected:
    ~IDGConnTask() = default;
};

class IDGConnTaskFinder {
public:
    // The task of a connection's parent record, or null when it is gone.
    // `bAlsoDeleted` also finds a task the program deleted that still waits
    // for its subtasks: a piece a connection gives back must reach it.
    virtual IDGConnTask* FindConnTask(int32_t nTaskID, uint32_t uiTaskSeq, bool bAlsoDeleted) = 0;

protected:
    ~IDGConnTaskFinder() = default;
};
