#pragma once
// The state of the play list that is playing: the songs still to come in this
// pass (the current one included), those finished in it, and the current
// song. While ListActive, Current's song file is in PendingSongs until the
// song finishes.

#include "quaverly/playback/TSongSet.h"

class TPlayContext {
public:
    // Nothing active, the sets and Current's files empty, list order without repeat.
    void Reset();

    bool ListActive = false;
    // The list's songs in the order a new pass starts with.
    TSongSet AllSongs;
    TSongSet PendingSongs;
    // Finished in this pass, in finishing order.
    TSongSet PlayedSongs;
    TSongAttribute Current;
    // A "stopped" report of the player is then not the end of a song.
    bool StoppedByUser = false;
    bool Paused = false;
    // 'd': random order; anything else: list order.
    char OrderMode = 0;
    // 'd': the list ends after its last song; anything else: it starts over.
    char RepeatMode = 0;
};
