#pragma once
// A thin object over Fetchery's TLV exports, for the application-defined
// reports the program sends through Fetchery. The engine instance lives as
// long as the object. One thread at a time.

#include <cstdint>

struct TFetcheryLib;

class TTLVMessage {
public:
    // The table outlives the object.
    explicit TTLVMessage(const TFetcheryLib& ALib);
    ~TTLVMessage();
    TTLVMessage(const TTLVMessage&) = delete;
    TTLVMessage& operator=(const TTLVMessage&) = delete;

    // Builds into the caller's buffer of ASize bytes. Each Boolean is true
    // when the export returned 0.
    bool Init(uint32_t ASize, void* ABuffer);
    int32_t GetLength();
    bool SetTagStrValue(uint32_t ATag, uint32_t ALength, const void* AText);
    bool SetTagUIntValue(uint32_t ATag, uint32_t AValue);

private:
    const TFetcheryLib& FLib;
    void* FMsg;
};
