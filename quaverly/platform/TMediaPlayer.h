#pragma once
// The player of the playback module (the program's stand-in for the media
// player control it was written against): plays one file at a time and
// reports its play state. User-interface thread only.
//
// States, reported through OnPlayStateChange, later, from the event loop and
// never from inside a call of this interface:
// - psPlaying: the file started playing (after Play, also after a resume).
// - psPaused: Pause took effect.
// - psStopped: the file played to its end, or Stop took effect. A file that
//   cannot be played reports psPlaying and then psStopped, so that it ends
//   like a played song.
// Nothing is reported for SetURL, Close or a seek, except that a seek to the
// end (or past it) ends the file: psStopped as at its natural end.

#include <cstdint>
#include <functional>
#include <string>

class TMediaPlayer {
public:
    enum TPlayState : int32_t { psStopped = 1, psPaused = 2, psPlaying = 3 };

    virtual ~TMediaPlayer() = default;

    // Loads the file (GBK path) without starting it; replaces the current one.
    virtual void SetURL(const std::string& AFileName) = 0;
    virtual void Play() = 0;
    virtual void Pause() = 0;
    virtual void Stop() = 0;
    // Lets go of the file.
    virtual void Close() = 0;
    // Seconds from the start of the file.
    virtual double CurrentPosition() const = 0;
    virtual void SetCurrentPosition(double ASeconds) = 0;
    // A file is loaded.
    virtual bool HasCurrentMedia() const = 0;
    // Length of the loaded file in seconds; 0 while unknown.
    virtual double Duration() const = 0;
    // 0 to 100.
    virtual int32_t Volume() const = 0;
    virtual void SetVolume(int32_t AVolume) = 0;
    virtual void SetMute(bool AMute) = 0;

    std::function<void(int32_t)> OnPlayStateChange;
};
