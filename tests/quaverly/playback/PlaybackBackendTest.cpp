// The playback module on Qt's GStreamer backend, offscreen: real clips play
// to their end (a silent sink stands in for a missing sound card), a file
// that cannot be decoded ends like a played song, and the lyric reaches the
// paint box.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <QApplication>
#include <gtest/gtest.h>

#include "quaverly/platform/TQtMediaPlatform.h"
#include "quaverly/platform/TQtPaintBox.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"
#include "support/TestTiming.h"

namespace {

// A mono 16-bit tone of the given length.
void WriteWav(const std::string& APath, double ASeconds) {
    const uint32_t rate = 8000;
    const uint32_t samples = static_cast<uint32_t>(rate * ASeconds);
    std::ofstream out(APath, std::ios::binary);
    auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(samples * 2);
    for (uint32_t i = 0; i < samples; ++i)
        u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.3))));
}

// Runs lame on the WAV; true when the MP3 was made.
bool MakeMp3(const std::string& AWav, const std::string& AMp3) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("lame", "lame", "--quiet", "-b", "32", AWav.c_str(), AMp3.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PlaybackBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_MEDIA_BACKEND", "gstreamer", 1);
        qvtest::StartTestApplication("quaverly_playback_backend_test");
    }
    static bool PumpUntil(const std::function<bool()>& ADone) {
        return qvtest::WaitUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return ADone();
        });
    }
    qvtest::TempDir m_Dir;
};

}  // namespace

TEST_F(PlaybackBackendTest, ClipsPlayToTheirEndAndAnUndecodableFileIsSkipped) {
    const std::string wav = m_Dir / "a.wav", mp3 = m_Dir / "b.mp3", bad = m_Dir / "bad.mp3";
    WriteWav(wav, 2.0);
    WriteWav(m_Dir / "b.wav", 2.0);
    ASSERT_TRUE(MakeMp3(m_Dir / "b.wav", mp3)) << "lame is needed";
    std::ofstream(bad) << "this is text, not sound\n";
    std::ofstream(m_Dir / "a.lrc") << "[ti:Alpha]\n[00:00.00]alpha line\n";
    std::ofstream(m_Dir / "b.lrc") << "[ti:Beta]\n[00:00.00]beta line\n";

    TQtMediaPlatform platform;
    TPlayMgmtModule module(nullptr, &platform);
    ASSERT_TRUE(module.HasMediaPlayer());
    TQtPaintBox box;
    box.resize(400, 40);
    module.SetLyricDisplay(&box, 12, "Kai", 0x640064, 0x32640A, 0x640064, 0xFDE1E1);
    std::vector<std::string> started;
    std::map<std::string, int32_t> reached;  // the furthest position seen of each file
    module.SetCallbackEvent(
        [&](const TMIKey&, const std::string& AFile, int32_t, int32_t APosition) {
            int32_t& n = reached[AFile.substr(AFile.rfind('/') + 1)];
            n = std::max(n, APosition);
        },
        [&](const TMIKey&, const std::string& AFile, const std::string& ATitle, const std::string&,
            const std::string&, const std::string&) {
            started.push_back(AFile.substr(AFile.rfind('/') + 1) + "|" + ATitle);
        });
    const int32_t n = module.CreatePlayList();
    ASSERT_TRUE(module.AddSongToPlayList(n, TMIKey{}, wav, m_Dir / "a.lrc", false));
    ASSERT_TRUE(module.AddSongToPlayList(n, TMIKey{}, bad, "nolyric", false));
    ASSERT_TRUE(module.AddSongToPlayList(n, TMIKey{}, mp3, m_Dir / "b.lrc", false));

    module.PlaybackList(n, 'e', 'd', "");
    ASSERT_TRUE(PumpUntil([&] {
        int32_t nLength, nPosition;
        module.GetPlayPosition(nLength, nPosition);
        return nLength == 2;
    }));
    ASSERT_TRUE(PumpUntil([&] { return started.size() == 3; }));
    EXPECT_EQ(started, (std::vector<std::string>{"a.wav|Alpha", "bad.mp3|", "b.mp3|Beta"}));
    // The lyric of the playing song reaches the paint box.
    ASSERT_TRUE(PumpUntil([&] {
        const QImage& frame = box.Frame();
        if (frame.isNull()) return false;
        for (int x = 140; x < frame.width() - 140; ++x)
            for (int y = 0; y < frame.height(); ++y)
                if (qRed(frame.pixel(x, y)) < 0xC0)
                    return true;  // dark text on the light background
        return false;
    }));
    // The list ends after its last song, nothing playing.
    ASSERT_TRUE(PumpUntil([&] { return module.PlayContext().PendingSongs.Count() == 0; }));
    EXPECT_TRUE(module.PlayContext().ListActive);
    EXPECT_GE(reached["a.wav"], 1);
    EXPECT_GE(reached["b.mp3"], 1);

    // After a stop, the undecodable file as the first song gives way to the next.
    module.StopPlay();
    module.PlaybackList(n, 'e', 'd', bad);
    ASSERT_TRUE(PumpUntil([&] { return started.size() == 5; }));
    EXPECT_EQ(started[3], "bad.mp3|");
    EXPECT_EQ(started[4], "a.wav|Alpha");
    // Next seeks to the end: the player reports it and the list moves on
    // (the undecodable file was done in this pass).
    ASSERT_TRUE(PumpUntil([&] {
        int32_t nLength, nPosition;
        module.GetPlayPosition(nLength, nPosition);
        return nLength == 2;
    }));
    module.PlayNext();
    ASSERT_TRUE(PumpUntil([&] { return started.size() == 6; }))
        << ::testing::PrintToString(started);
    EXPECT_EQ(started[5], "b.mp3|Beta");
    module.StopPlay();
}
