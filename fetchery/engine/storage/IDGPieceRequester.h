#pragma once
// What the piece store reads of the connection it hands pieces to: the last
// piece it had (the next one continues after it) and the resource it reads
// (a dirty block stays with one resource). Logic connections implement it;
// the storage layer sits below them and sees nothing more of them.
//
// Process thread only.

#include <cstdint>

class IDGPieceRequester {
public:
    virtual int32_t GetLastBlockID() const = 0;
    virtual int32_t GetLastPieceID() const = 0;
    // The group that reads the resource, and its URL.
    virtual int32_t GetResourceGroupID() const = 0;
    virtual uint32_t GetResourceGroupSeq() const = 0;
    virtual const char* GetResourceURL() const = 0;

protected:
    ~IDGPieceRequester() = default;
};
