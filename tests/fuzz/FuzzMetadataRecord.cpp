// Reads arbitrary bytes as a song's ".mfd" file: the item record, then its
// attached-file section, as the store loads them; then as a bare value stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hash/SHA1.h"
#include "quaverly/metadata/MetaInfoManager.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// Builds the manager on the first call and keeps it for the whole process. The host is initialised
// first because the manager is given its address.
TMetaInfoManager& Manager() {
    static TMetaInfoSHAHost host(&Sha);
    static TMetaInfoManager* manager = [] {
        auto* m = new TMetaInfoManager("/nonexistent-fuzz-store", &host);
        m->InitAllMetaInfoDefines();
        return m;
    }();
    return *manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMetaInfoDefine* define = Manager().MetaInfoDefines.front().get();
    std::unique_ptr<TMetaInfo> item(define->CreateMetaInfo());
    try {
        TMIReader reader(data, size);
        // The attached files are read by the same reader, from where the record ended, and only if
        // the record loaded.
        if (item->LoadFromReader(reader)) item->LoadAttachedFilesFromReader(reader);
    } catch (const EMIFormatError&) {
    }
    item->HasMIKey = false;

    TMIReader stream(data, size);
    try {
        // Each round uses up at least the op byte, so the loop ends. An op of 8 reads a date, as 8
        // % 5 is 3.
        while (stream.Remaining() > 0) {
            uint8_t op = 0;
            stream.ReadBytes(&op, 1);
            switch (op % 5) {
            case 0: stream.ReadInteger(); break;
            case 1: stream.ReadSize(); break;
            case 2: stream.ReadBoolean(); break;
            case 3: stream.ReadDateTime(); break;
            default: stream.ReadString(); break;
            }
        }
    } catch (const EMIFormatError&) {
    }
    return 0;
}
