/*
 * Turns load, close and seek calls into log lines and the state the getters report.
 */
#include "quaverly/platform/TScriptedMediaPlayer.h"

#include <cstdio>

void TScriptedMediaPlayer::SetURL(const std::string& AFileName) {
    URL = AFileName;
    Position = 0;
    Calls.push_back("url:" + AFileName);
}

void TScriptedMediaPlayer::Close() {
    URL.clear();
    Position = 0;
    Calls.push_back("close");
}

void TScriptedMediaPlayer::SetCurrentPosition(double ASeconds) {
    Position = ASeconds;
    char buf[32];
    // %g keeps six significant digits: 12.5 gives seek:12.5, 1234567 gives seek:1.23457e+06.
    std::snprintf(buf, sizeof buf, "seek:%g", ASeconds);
    Calls.push_back(buf);
}
