#pragma once
// Registers a song with the metadata server: first its key properties, then
// its download points, a request at a time until the server has them all.
// Every way a song's upload ends lowers the upload queue's working count
// exactly once and counts the outcome into the song's upload status. The
// song is looked up again by its key at every step, so one deleted meanwhile
// is noticed. User-interface thread only.

#include <string>
#include <vector>

#include "quaverly/engineclient/TRegionCount.h"
#include "quaverly/krs/TKRSRequests.h"

class TMetaInfoManager;
class TMIMusic;

class TMusicRegisterMIInfo : public TKRSRegisterMIInfo {
public:
    // The manager and the count are not owned and outlive the request; the
    // binding is the one the follow-ups go through too.
    TMusicRegisterMIInfo(TMetaInfoManager* AManager, bool AUploadOff, TRegionCount* AWorkingCount,
                         const std::string& AMIKeyText, TKRSBinding* ABinding);

    // Fills and sends the request: the properties when some are not on the
    // server, else as many unsent download points as the request holds.
    // False when nothing was sent (the caller then ends the upload).
    bool Upload();

    void OnSendFailed(bool& AFree) override;
    void OnSendTimeOut(bool& AFree) override;
    void OnResponse(bool& AFree) override;

    std::string MIKeyText;
    TRegionCount* WorkingCount;
    // "attached-file name/URL" of every download point sent; empty for a
    // property request.
    std::vector<std::string> SentDPs;
    TMetaInfoManager* MetaInfoManager;
    bool UploadOff;

private:
    TMIMusic* FindMusic() const;
    // Lowers the working count and logs its new value with the caller's tag.
    void FinishUpload(const char* ATag);
    void Ended(bool ATimedOut);
};
