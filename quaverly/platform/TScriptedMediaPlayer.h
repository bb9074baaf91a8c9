#pragma once
// A player for headless runs and tests: it plays nothing, keeps what it is
// told in Calls, and reports a state only when the script says so (Report),
// as a real player's report arrives from the event loop.

#include <string>
#include <vector>

#include "quaverly/platform/TMediaPlayer.h"

class TScriptedMediaPlayer : public TMediaPlayer {
public:
    void SetURL(const std::string& AFileName) override;
    void Play() override { Calls.push_back("play"); }
    void Pause() override { Calls.push_back("pause"); }
    void Stop() override { Calls.push_back("stop"); }
    void Close() override;
    double CurrentPosition() const override { return Position; }
    void SetCurrentPosition(double ASeconds) override;
    bool HasCurrentMedia() const override { return !URL.empty(); }
    double Duration() const override { return HasCurrentMedia() ? Length : 0; }
    int32_t Volume() const override { return m_nVolume; }
    void SetVolume(int32_t AVolume) override { m_nVolume = AVolume; }
    void SetMute(bool AMute) override { Muted = AMute; }

    // Delivers a state report, as the event loop would.
    void Report(int32_t AState) {
        if (OnPlayStateChange) OnPlayStateChange(AState);
    }

    // "url:<file>", "play", "pause", "stop", "close", "seek:<seconds>".
    std::vector<std::string> Calls;
    std::string URL;
    double Position = 0;
    double Length = 0;
    bool Muted = false;

private:
    int32_t m_nVolume = 50;
};
