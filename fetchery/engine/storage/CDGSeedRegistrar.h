#pragma once
// How the piece manager registers finished downloads with the DG server,
// without knowing the client: the DG server client implements it. Process
// thread.

#include <cstdint>

class CDGISeedInfo;

class CDGSeedRegistrar {
public:
    virtual ~CDGSeedRegistrar() = default;
    // True while signed on; nothing is registered otherwise.
    virtual bool IsConnected() const = 0;
    // Files smaller than this many bytes are not registered (0: no limit);
    // the server may change it while running.
    virtual uint32_t GetMinFileSizeReport() const = 0;
    // 0 when the request went out (or needs none), -1 otherwise.
    virtual int RegisterDGI(CDGISeedInfo* pSeed) = 0;
    virtual int RegisterURLMapping(CDGISeedInfo* pSeed) = 0;
};
