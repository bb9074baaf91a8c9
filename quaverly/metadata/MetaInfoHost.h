#pragma once
// What the metadata model needs from the rest of the program, as small
// interfaces the application feeds: the SHA-1 of the engines, the
// metadata-item task manager, the download tasks' seed files, the
// metadata-server binding and the settings that place songs. Every default does nothing, so a store runs without them.

#include <cstdint>
#include <string>

#include "quaverly/engineclient/UtilityRoutines.h"

class TMITask;
class TKRSBinding;

class TMetaInfoHost {
public:
    virtual ~TMetaInfoHost() = default;
    // SHA-1 of the bytes (the engines' CalculateSHA); false when it fails.
    virtual bool CalculateSHA(const void* AData, uint32_t ALength, TMIKey& ADigest) = 0;
    // The task's slot and sequence number, for the logs and for deleting it.
    virtual void GetMITaskIds(TMITask* /*ATask*/, int32_t& AIndex, uint32_t& ASeq) {
        AIndex = -1;
        ASeq = 0;
    }
    virtual bool IsMITaskRunning(TMITask* /*ATask*/) { return false; }
    // Whether DeleteMITask would delete the task now.
    virtual bool CanDeleteMITask(int32_t /*AIndex*/, uint32_t /*ASeq*/) { return true; }
    virtual bool DeleteMITask(int32_t /*AIndex*/, uint32_t /*ASeq*/) { return true; }
    // Deletes the engine's seed file kept for the URL.
    virtual void DeleteSeedFile(const std::string& /*AURL*/) {}
    // The metadata-server binding songs are uploaded through; none: no upload.
    virtual TKRSBinding* KRSBinding() { return nullptr; }
};

// The music settings of the application configuration.
class TMIMusicSettings {
public:
    virtual ~TMIMusicSettings() = default;
    // Download folder number 0..9 (GBK); empty when not set. Folder 0 is
    // where downloads go.
    virtual std::string GetAttachedFilePath(int32_t /*ADigit*/) const { return std::string(); }
    virtual int32_t GetMusicFileNameRule() const { return 0; }
    virtual int32_t GetMusicStoreDirRule() const { return 0; }
};

// The variables of a site-grab node, as the site-task context serves them.
class TMISGNodeVars {
public:
    virtual ~TMISGNodeVars() = default;
    // 0 when the site data is locked (unlocked); the engine's result otherwise.
    virtual int32_t HandleLockSiteInfo() = 0;
    virtual int32_t HandleUnLockSiteInfo() = 0;
    // 0 when the variable exists; the value (at most ASize bytes with its NUL)
    // is written to AValue.
    virtual int32_t HandleGetNodeInfoVarByName(const TMIKey& ANodeKey, const char* AName,
                                               char* AValue, uint32_t ASize) = 0;
};

// A host whose SHA-1 is a CalculateSHA-shaped function (the Siftery binding's).
class TMetaInfoSHAHost : public TMetaInfoHost {
public:
    using FnCalculateSHA = int32_t(const void*, uint32_t, uint8_t*);
    explicit TMetaInfoSHAHost(FnCalculateSHA* AFunction) : m_Function(AFunction) {}
    bool CalculateSHA(const void* AData, uint32_t ALength, TMIKey& ADigest) override {
        return m_Function && m_Function(AData, ALength, ADigest.data()) == 0;
    }

private:
    FnCalculateSHA* m_Function;
};
