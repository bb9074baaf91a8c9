#pragma once
// What the player's views ask of the application's player: the player
// panel's buttons, the library's play list and the views whose selection the
// play button plays. The application manager implements it; user-interface
// thread only; texts GBK.

#include <cstdint>
#include <string>

class TPlayMgmtModule;
class TPlaySelection;

class TPlayerCommands {
public:
    virtual ~TPlayerCommands() = default;
    virtual void Play() = 0;
    virtual void Pause() = 0;
    virtual void PlayPrevious() = 0;
    virtual void PlayNext() = 0;
    // Plays the current play list from AFirstSong (may be empty).
    virtual void PlaySongList(const std::string& AFirstSong) = 0;
    virtual void UpdatePlayButtons() = 0;
    // The playback module (null while there is none) and its current play list.
    virtual TPlayMgmtModule* PlayMgmtModule() const = 0;
    virtual int32_t CurrentPlayListId() const = 0;
    // The view whose selected song the play button plays while the play
    // list is empty: the library's (ALibrary) or the navigation's. A view
    // ends its service before it goes; ending one not served does nothing.
    virtual void ServePlaySelection(TPlaySelection* ASelection, bool ALibrary) = 0;
    virtual void EndPlaySelection(TPlaySelection* ASelection) = 0;
};
