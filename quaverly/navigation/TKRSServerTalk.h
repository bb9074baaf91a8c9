#pragma once
// The metadata upload queue: songs whose values or download locations the
// metadata server has not received yet, uploaded one at a time in the
// user-interface thread's idle time.
//
// So far only what the browser manager needs of it: made at Open with the
// metadata manager, ticked from the idle hook, its status handed to the
// view. Queueing and uploading are completed with the upload queue.
//
// User-interface thread only.

#include <string>

#include "quaverly/krs/TKRSUploadStatus.h"

class TKRSBinding;
class TMetaInfoManager;

class TKRSServerTalk {
public:
    // AUploadOff true makes every song report that it needs no upload.
    TKRSServerTalk(TMetaInfoManager* AManager, bool AUploadOff, TKRSBinding* ABinding);
    virtual ~TKRSServerTalk();
    TKRSServerTalk(const TKRSServerTalk&) = delete;
    TKRSServerTalk& operator=(const TKRSServerTalk&) = delete;

    // Queues a song (MIKey as 40 hexadecimal digits) once.
    virtual void InsertMetaInfo(const std::string& AMIKeyText);
    // One idle step; a copy of the status.
    virtual TKRSUploadStatus ProcessOnIdle();

protected:
    TMetaInfoManager* FMetaInfoManager;
    bool FUploadOff;
    TKRSBinding* FBinding;
    TKRSUploadStatus FStatus;
};
