/*
 * Puts the play state back to idle; Current.MIKey keeps its last value, as just the file names are
 * cleared.
 */
#include "quaverly/playback/TPlayContext.h"

void TPlayContext::Reset() {
    ListActive = false;
    AllSongs.Clear();
    PendingSongs.Clear();
    PlayedSongs.Clear();
    Current.SongFile.clear();
    Current.LyricFile.clear();
    StoppedByUser = false;
    Paused = false;
    OrderMode = 'e';
    RepeatMode = 'd';
}
