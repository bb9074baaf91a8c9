#pragma once
// The upload queue's counters. The queue owns the record; each song it
// starts points at it (TMetaInfo::UploadStat) so that the song's request
// counts its outcome. User-interface thread only.

#include <cstdint>

struct TKRSUploadStatus {
    int32_t QueueLength = 0;      // keys waiting
    int32_t Started = 0;          // uploads started
    int32_t Answered = 0;         // answers that completed a song's upload
    int32_t SendFailed = 0;       // uploads whose send failed
    int32_t TimedOut = 0;         // uploads that timed out
    bool ServerReachable = true;  // the listener's state at the last tick
    int32_t InFlight = 0;         // the in-flight counter's value
};
