// The whole road in the demo world, in a real window, as a user walks it:
// the guide, a singer search, a site song and a server song downloaded, the
// server song played with its lyric, the ad, a download stopped by the site
// going away and completed once it is back, and a full stop that leaves no
// thread and no child. scripts/demo.sh --driver runs it with the world built
// and its servers up; each step saves a picture of the window in
// <build>/test-artifacts/demo/. Ends 0 when every step passed.
//   quaverly_demo_e2e --world <world folder>     (QV_DEMO_NGINX_PID: nginx)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QEventLoop>
#include <QItemSelectionModel>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TDGTaskSubscriberContext.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/removable/TCreateRSMILibDialog.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "support/CChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// One line of songs.txt, its fields in column order and in UTF-8. Id names the served mp3, Key is
// the item key in hex, and FirstLine is text the song's lyric must contain.
struct TSong {
    std::string Id, Where, Category, Name, Singer, Key, FirstLine;
};

// A file that can't be opened reads as "", just like an empty one. Threads and Children count on
// this, as a thread or process may end between the listing and the read.
std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keyed by song name, so of two lines with one name the later stays. The steps fetch their songs
// with at(), which throws when songs.txt lacks the name.
std::map<std::string, TSong> ReadSongs(const std::string& AWorld) {
    std::map<std::string, TSong> songs;
    std::ifstream in(AWorld + "/songs.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        // Pushes the text before each tab; what follows the last tab is pushed after the loop.
        // Empty fields are kept, so the columns do not shift and the count of seven holds.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        if (f.size() == 7) songs[f[3]] = TSong{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
    }
    return songs;
}

QString Q(const std::string& AUtf8) {
    return QString::fromUtf8(AUtf8.c_str());
}

// Threads of this process and processes whose parent it is.
std::vector<std::string> Threads() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string name = ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            // "tid name": main splits at the first space, so a thread name with spaces in it stays
            // whole.
            out.push_back(std::string(e->d_name) + " " + name);
        }
        ::closedir(d);
    }
    return out;
}
std::vector<std::string> Children() {
    std::vector<std::string> out;
    const std::string self = std::to_string(::getpid());
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
            // The name may itself hold spaces and parentheses, so the last ")" ends it: "42 (a) b)
            // S 7" gives state S and parent 7.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            // "pid (name) state ppid ..."
            char state = 0;
            long ppid = 0;
            // The state is read just to step over it, so a child that has exited but was not
            // waited for counts as left too.
            if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && std::to_string(ppid) == self)
                out.push_back(stat.substr(0, close + 1));
        }
        ::closedir(d);
    }
    return out;
}

// Drives the program from inside its own event loop, on the window's thread. A step acts on the
// widgets, then waits in nested loops for the result to show. It holds references to the manager
// and the form, so nothing that uses them may run once QuaverlyMain has returned.
class TRoad {
public:
    // The pictures go beside the world folder: "/b/world" gives "/b/test-artifacts/demo". The path
    // must come without a trailing slash, or they land inside the world.
    TRoad(std::string AWorld, TAppManager& AManager, TQuaverlyDownloadMainFrm& AForm)
        : World(std::move(AWorld)),
          Artifacts(World.substr(0, World.rfind('/')) + "/test-artifacts/demo"),
          Songs(ReadSongs(World)),
          Manager(AManager),
          Form(AForm) {
        QDir().mkpath(Q(Artifacts));
    }

    // Every step in order; the first that fails ends the walk.
    bool Walk() {
        // The order matters. The search step makes the node that the download and copy steps
        // click, playing and copying need the songs downloaded before, and the last step takes the
        // site down.
        const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
            {"01-guide", [this] { return Guide(); }},
            {"02-singer-search", [this] { return SingerSearch(); }},
            {"03-downloads", [this] { return Downloads(); }},
            {"04-play-with-lyric", [this] { return PlayWithLyric(); }},
            {"05-copy-to-drive", [this] { return CopyToDrive(); }},
            {"06-ad", [this] { return Ad(); }},
            {"07-stop-and-resume", [this] { return StopAndResume(); }},
        };
        for (const auto& step : steps) {
            std::printf("demo step %s ...\n", step.first);
            std::fflush(stdout);
            const bool ok = step.second();
            const std::string shot = Artifacts + "/" + step.first + ".png";
            // Saved before the result is looked at, so a failed step leaves a picture of the
            // window as well.
            Form.grab().save(Q(shot));
            std::printf("demo step %s: %s (picture %s)\n", step.first, ok ? "passed" : "FAILED", shot.c_str());
            std::fflush(stdout);
            if (!ok) return false;
        }
        return true;
    }

    // What main's timer goes by: it asks again on kWaiting and goes on to the walk's start on
    // either of the others.
    enum TAnswer { kWaiting, kAnswered, kNoQuestion };
    // The question a newly found drive raises: a library named and created on it.
    TAnswer AnswerNewDrive(bool ALate) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<TfmCreateRSMILibDialog*>(w);
            if (dialog == nullptr || !dialog->isVisible()) continue;
            // The dialog was answered on an earlier tick and is still closing; pressing its button
            // again would create the library twice.
            if (m_bAsked) return kWaiting;
            // Set before the click, so that a tick arriving while the click is still being handled
            // finds the question answered.
            m_bAsked = true;
            std::printf("demo step 00-create-library ...\n");
            dialog->edtRSLibName->setText(QStringLiteral("演示移动乐库"));
            dialog->grab().save(Q(Artifacts + "/00-create-library.png"));
            dialog->btnCreate->click();
            return kWaiting;
        }
        // No dialog is visible here: either it was answered and has closed, or it has not come yet
        // and the time limit decides.
        if (m_bAsked) return kAnswered;
        if (ALate) std::printf("  no question about the new drive within 60 s\n");
        return ALate ? kNoQuestion : kWaiting;
    }
    // Without a question there is nothing to wait for: m_bAsked is tested first, and the step
    // fails at once instead of after 60 s.
    bool LibraryCreated() {
        // The drive's worker writes the library after the dialog has closed.
        const bool ok = m_bAsked && WaitFor(
                                        [&] {
                                            // World is UTF-8, while the platform file functions
                                            // are handed GBK names.
                                            return kitholm::FileExists(
                                                kitholm::Utf8ToGbk(World + "/usb-stick/quaverly/device.desc"));
                                        },
                                        60, "the drive's library written");
        std::printf("demo step 00-create-library: %s (picture %s/00-create-library.png)\n", ok ? "passed" : "FAILED",
                    Artifacts.c_str());
        return ok;
    }

    // Restarts nginx on its port; stopped at the end of the walk.
    qvtest::CChildProcess Nginx;

private:
    // Events for about AMs milliseconds, the idle turns included.
    static void Pump(int AMs) {
        // A nested loop instead of a sleep: the steps run on the program's own thread, and a sleep
        // would stall the very work they wait for.
        QEventLoop loop;
        QTimer::singleShot(AMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The condition is tested before the clock, so one that already holds passes without a pause.
    // The limit is looked at between pumps of 50 ms, so a wait can run a little past it. ADone
    // runs on the window's thread and should be quick.
    bool WaitFor(const std::function<bool()>& ADone, int ASeconds, const char* AWhat) {
        const auto end = Clock::now() + std::chrono::seconds(ASeconds);
        while (!ADone()) {
            if (Clock::now() > end) {
                std::printf("  not within %d s: %s\n", ASeconds, AWhat);
                return false;
            }
            Pump(50);
        }
        return true;
    }

    // Searches depth first, AUnder itself included. A null AUnder means the whole tree, so in
    // Node(a, Node(b)) the node b must be known to exist, or a match elsewhere would count.
    QTreeWidgetItem* Node(const char* ACaption, QTreeWidgetItem* AUnder = nullptr) {
        const QString caption = QString::fromUtf8(ACaption);
        // Held in a std::function because the lambda calls itself, which it can't do through an
        // auto variable.
        std::function<QTreeWidgetItem*(QTreeWidgetItem*)> find = [&](QTreeWidgetItem* AItem) -> QTreeWidgetItem* {
            if (AItem->text(0) == caption) return AItem;
            for (int i = 0; i < AItem->childCount(); ++i)
                if (QTreeWidgetItem* p = find(AItem->child(i))) return p;
            return nullptr;
        };
        if (AUnder != nullptr) return find(AUnder);
        for (int i = 0; i < Form.tvNavigate->topLevelItemCount(); ++i)
            if (QTreeWidgetItem* p = find(Form.tvNavigate->topLevelItem(i))) return p;
        return nullptr;
    }
    // As a user's click on the node.
    void Click(QTreeWidgetItem* AItem) {
        for (QTreeWidgetItem* p = AItem->parent(); p != nullptr; p = p->parent()) p->setExpanded(true);
        Form.tvNavigate->setCurrentItem(AItem);
        // Setting the current item does not raise itemClicked, so the signal is sent by hand to
        // run the handlers a mouse click would reach. AItem must not be null.
        emit Form.tvNavigate->itemClicked(AItem, 0);
        AItem->setExpanded(true);
    }
    // The list's row showing the song, -1 when none does.
    int Row(const std::string& ASong) {
        // Column 1 holds the song's name. The list is refilled as the program works, so a row
        // number is good just until events run again.
        QAbstractItemModel* m = Form.lvNavigate->model();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->data(m->index(r, 1)).toString() == Q(ASong)) return r;
        return -1;
    }
    QString Cell(int ARow, int AColumn) {
        QAbstractItemModel* m = Form.lvNavigate->model();
        return m->data(m->index(ARow, AColumn)).toString();
    }
    // As a user's click on the row.
    void SelectRow(int ARow) {
        QItemSelectionModel* s = Form.lvNavigate->selectionModel();
        const QModelIndex index = Form.lvNavigate->model()->index(ARow, 0);
        // The Select flag adds to what is selected, so without this the row chosen before would
        // stay selected and the toolbar would act on both.
        s->clearSelection();
        s->setCurrentIndex(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        emit Form.lvNavigate->clicked(index);
    }
    bool Toolbar(const char* AName) {
        QAction* p = Form.findChild<QAction*>(AName);
        if (p == nullptr) {
            std::printf("  toolbar item %s is missing\n", AName);
            return false;
        }
        // The item may be enabled only after the program has handled the new selection, so it is
        // waited for rather than pressed at once.
        if (!WaitFor([&] { return p->isEnabled(); }, 10, (std::string(AName) + " enabled").c_str())) return false;
        p->trigger();
        return true;
    }
    // Selects the song's row under the node and presses "开始".
    bool StartDownload(const char* ANode, const std::string& ASong) {
        QTreeWidgetItem* node = Node(ANode);
        if (node == nullptr) return false;
        Click(node);
        if (!WaitFor([&] { return Row(ASong) >= 0; }, 60, ("the list shows " + ASong).c_str())) return false;
        SelectRow(Row(ASong));
        // Lets the program handle the selection before the toolbar item acts on it.
        Pump(10);
        return Toolbar("dxBarLargeButtonStart");
    }
    TMetaInfo* Item(const TSong& ASong) {
        // Looked up by key at each call, not kept, since the steps let the program run in between.
        // Downloaded and Describe allow for a null result.
        TMIKey key{};
        HexStrToMIKey(ASong.Key, key);
        return Manager.MetaInfoManager()->GetMetaInfoByMIKey(key);
    }
    // The song's file is complete, its task gone and its bytes nginx's.
    bool Downloaded(const TSong& ASong) {
        // Polled from the moment the download is started, when the item or its file may not exist
        // yet; that counts as not complete.
        TMetaInfo* item = Item(ASong);
        TMIAttachedFile* file = item != nullptr ? item->GetAttachedFile("SongDownloadURL") : nullptr;
        return file != nullptr && file->State == 2 && item->MITask == nullptr;
    }
    // Call it after Downloaded was true: the item and its file are used without a null test.
    bool SameAsServed(const TSong& ASong) {
        TMIAttachedFile* file = Item(ASong)->GetAttachedFile("SongDownloadURL");
        const std::string local = kitholm::NativePath(file->GetLocalFileName());
        const std::string served = World + "/www/files/" + ASong.Id + ".mp3";
        // The served file must not be empty: two files that can't be read would both give "" and
        // pass as equal.
        const bool same = !ReadFile(served).empty() && ReadFile(local) == ReadFile(served);
        if (!same) std::printf("  %s differs from %s\n", local.c_str(), served.c_str());
        return same;
    }

    bool Guide() {
        // These nodes come first because the waits below search under two of them, and a missing
        // parent would turn that into a search of the whole tree.
        if (!WaitFor([&] { return Node("音乐导航") && Node("演示音乐网") && Node("曲库精选") && Node("搜索"); }, 60,
                     "the configured categories"))
            return false;
        if (!WaitFor([&] { return Node("流行金曲", Node("演示音乐网")) && Node("民谣小调", Node("演示音乐网")); }, 120,
                     "the site's categories"))
            return false;
        // A category's songs over its two pages.
        Click(Node("流行金曲"));
        if (!WaitFor([&] { return Row("月光小夜曲") >= 0 && Row("雨后彩虹") >= 0; }, 60,
                     "the category's songs of both pages"))
            return false;
        Click(Node("曲库精选"));
        return WaitFor([&] { return Node("经典老歌", Node("曲库精选")) && Node("童谣", Node("曲库精选")); }, 60,
                       "the metadata server's categories");
    }

    bool SingerSearch() {
        Form.RadioButtonSinger->click();
        Form.RzComboBoxSearch->setEditText(QStringLiteral("林小雨"));
        // Setting the text does not press Enter, so the handler is called directly.
        Form.RzComboBoxSearchEnter();
        if (!WaitFor([&] { return Node("[歌手]林小雨", Node("搜索")) != nullptr; }, 30, "the search node")) return false;
        Click(Node("[歌手]林小雨"));
        if (!WaitFor([&] { return Row("月光小夜曲") >= 0 && Row("海边的风") >= 0; }, 60, "the singer's songs"))
            return false;
        for (const char* song : {"月光小夜曲", "海边的风"}) {
            // No events run between the wait above and these reads, so the rows it found are still
            // in place.
            const int row = Row(song);
            if (Cell(row, 2) != QStringLiteral("林小雨") || Cell(row, 3) != QStringLiteral("来源-Quendal")) {
                std::printf("  row of %s: singer \"%s\", source \"%s\"\n", song, Cell(row, 2).toUtf8().constData(),
                            Cell(row, 3).toUtf8().constData());
                return false;
            }
        }
        // A list that was not narrowed to the singer would show this song too, so its absence is
        // part of the test.
        return Row("城市灯火") < 0;
    }

    bool Downloads() {
        const TSong& site = Songs.at("月光小夜曲");
        const TSong& server = Songs.at("夜来香");
        // Both are started before either is waited for, so the program has two downloads in hand,
        // one from the site and one from the server.
        if (!StartDownload("[歌手]林小雨", site.Name) || !StartDownload("经典老歌", server.Name)) return false;
        if (!WaitFor([&] { return Downloaded(site) && Downloaded(server); }, 120, "both songs complete")) return false;
        return SameAsServed(site) && SameAsServed(server);
    }

    bool PlayWithLyric() {
        const TSong& server = Songs.at("夜来香");
        // Not null here: the download step has passed, and Downloaded requires the item.
        TMetaInfo* item = Item(server);
        TMIAttachedFile* lyric = item->GetAttachedFile("LyricDownloadURL");
        if (!WaitFor([&] { return lyric != nullptr && lyric->State == 2; }, 60, "the lyric file")) return false;
        Click(Node("经典老歌"));
        if (!WaitFor([&] { return Row(server.Name) >= 0; }, 30, "the song's row")) return false;
        SelectRow(Row(server.Name));
        Pump(10);
        Manager.Play();
        TPlayMgmtModule* module = Manager.PlayMgmtModule();
        std::string line;
        // The part after && runs once the wait has succeeded. Its comma expression prints the line
        // and yields true, so it does not change the result.
        return WaitFor(
            [&] {
                int32_t length = 0, position = 0;
                module->GetPlayPosition(length, position);
                // FindLine fills `line` with the lyric line at the play position; one of a single
                // byte or none is waited past. The whole text must also hold the expected first
                // line, which shows that it is this song's lyric. It is GBK and songs.txt is
                // UTF-8, hence the conversion.
                return module->GetPlayState() == TPlayMgmtModule::psPlaying && module->Lyric().HasLyric() &&
                       module->Lyric().FindLine(position * 1000, line) >= 0 && line.size() > 1 &&
                       kitholm::GbkToUtf8(module->Lyric().GetText()).find(server.FirstLine) != std::string::npos;
            },
            60, "the song playing with a line of its lyric") &&
               (std::printf("  lyric line shown: %s\n", kitholm::GbkToUtf8(line).c_str()), true);
    }

    // The site song copied to the stand-in drive's library by "导出".
    bool CopyToDrive() {
        const TSong& site = Songs.at("月光小夜曲");
        Click(Node("[歌手]林小雨"));
        if (!WaitFor([&] { return Row(site.Name) >= 0; }, 30, "the song's row")) return false;
        SelectRow(Row(site.Name));
        if (!Toolbar("dxBarLargeButtonExport")) return false;
        // The copy is recognised by its bytes, not its name, so the step does not depend on how
        // the drive's library names its files.
        const std::string served = ReadFile(World + "/www/files/" + site.Id + ".mp3");
        return WaitFor(
            [&] { return !FindCopy(World + "/usb-stick", served).empty(); },
            60, "the song's copy on the drive") &&
               (std::printf("  copy: %s\n", FindCopy(World + "/usb-stick", served).c_str()), true) &&
               WaitFor(
                   [&] {
                       // The library's folder lists the song by its key's 20 bytes.
                       TMIKey key{};
                       HexStrToMIKey(site.Key, key);
                       // Built from the key's range, not from a C string, so a zero byte within
                       // the key does not cut the search short.
                       const std::string bytes(key.begin(), key.end());
                       return ReadFile(World + "/usb-stick/quaverly/device.desc").find(bytes) != std::string::npos;
                   },
                   30, "the song in the drive's device.desc");
    }
    // A file below AFolder with exactly these bytes.
    static std::string FindCopy(const std::string& AFolder, const std::string& ABytes) {
        // Goes down into subfolders and returns the first match, or "" when there is none. The
        // suffix and the size are compared first, so a file is read just when it could be the
        // copy.
        QDir dir(Q(AFolder));
        for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
            const std::string path = f.absoluteFilePath().toUtf8().constData();
            if (f.isDir()) {
                const std::string found = FindCopy(path, ABytes);
                if (!found.empty()) return found;
            } else if (f.suffix() == "mp3" && f.size() == static_cast<qint64>(ABytes.size()) &&
                       ReadFile(path) == ABytes) {
                return path;
            }
        }
        return std::string();
    }

    bool Ad() {
        return WaitFor(
            [&] {
                // The file alone shows that the ad arrived; the picture in the window shows that
                // it was put up as well.
                return kitholm::FileExists(kitholm::Utf8ToGbk(World + "/home/ad/ad.xml")) &&
                       !Form.AdPicture->pixmap().isNull();
            },
            60, "the ad's picture");
    }

    bool StopAndResume() {
        const TSong& song = Songs.at("城市灯火");
        if (!StartDownload("流行金曲", song.Name)) return false;
        // Finds the file anew at each call, since the item may not exist yet while the first wait
        // polls it.
        auto file = [&]() -> TMIAttachedFile* {
            TMetaInfo* item = Item(song);
            return item != nullptr ? item->GetAttachedFile("SongDownloadURL") : nullptr;
        };
        // Its link checked, the file is on its way (slowly, as nginx sends it).
        if (!WaitFor([&] { return file() != nullptr && file()->State == 1; }, 60, "the download running")) return false;
        // The site goes away: its port refuses connections.
        const char* pid = std::getenv("QV_DEMO_NGINX_PID");
        // Without the variable the step ends here, with the site still up.
        if (pid == nullptr || ::kill(std::atoi(pid), SIGTERM) != 0) {
            std::printf("  cannot stop nginx (QV_DEMO_NGINX_PID %s)\n", pid ? pid : "unset");
            return false;
        }
        const std::string port = PortOfSite();
        // nginx ends some time after the signal. Going on earlier could let the restart meet a
        // port still in use, or let the old process answer for the new one.
        if (!WaitFor([&] { return !Listening(); }, 30, "nginx gone")) return false;
        // A failed download shows as a task that has stopped or as one that is gone.
        if (!WaitFor([&] { return Item(song)->MITask == nullptr || Item(song)->MITask->CurrentStatus == mitsStopped; },
                     180, "the download failing"))
            return false;
        // A completed song has no task either, so the wait above can't tell the two apart; state 2
        // means that the download won the race and nothing was interrupted.
        if (file()->State == 2) {
            std::printf("  the song completed before the site went away\n");
            return false;
        }
        Form.grab().save(Q(Artifacts + "/07-stopped.png"));
        // The tree is still usable (the metadata server's songs need no
        // site), and the site comes back on its port.
        Click(Node("经典老歌"));
        if (!WaitFor([&] { return Row("夜来香") >= 0; }, 60, "another category's songs")) return false;
        std::string error;
        // Started with the world's own configuration, so it listens on the same port and the
        // program's settings still fit. It is a child of this process, and main has to stop it
        // before it counts the children.
        if (!Nginx.Spawn({"/usr/sbin/nginx", "-p", World + "/nginx/", "-c", World + "/nginx/nginx.conf", "-e",
                          World + "/nginx/error.log"},
                         World + "/nginx/restart.out", &error) ||
            !Nginx.WaitListening(static_cast<uint16_t>(std::atoi(port.c_str())), 30000)) {
            std::printf("  nginx did not come back: %s\n", error.c_str());
            return false;
        }
        // The same clicks as the first time: the user presses the button again on the unfinished
        // song.
        if (!StartDownload("流行金曲", song.Name)) return false;
        if (!WaitFor([&] { return Downloaded(song); }, 120, "the song completed after the restart")) {
            Describe(song);
            return false;
        }
        // Comparing the whole file also catches a resumed download whose parts were joined with a
        // gap or an overlap.
        return SameAsServed(song);
    }

    // Where a song's download stands, for a failed step's report.
    void Describe(const TSong& ASong) {
        TMetaInfo* item = Item(ASong);
        if (item == nullptr) {
            std::printf("  %s: no item\n", ASong.Name.c_str());
            return;
        }
        // A file the item does not have is passed over without a line.
        for (const char* name : {"SongDownloadURL", "LyricDownloadURL"})
            if (TMIAttachedFile* f = item->GetAttachedFile(name)) std::printf("  %s: file state %d\n", name, f->State);
        TMITask* task = item->MITask;
        if (task == nullptr) {
            std::printf("  no task\n");
            return;
        }
        std::printf("  task (%d,%d): current %d desired %d, queued %d, stop pending %d, query pending %d\n",
                    task->TaskIndex, task->TaskSeq, task->CurrentStatus, task->DesiredStatus, task->Queued,
                    task->StopPending, task->QueryPending);
        for (const auto& p : task->DownloadPoints) {
            TGUIDGTask* run = p->DGSubscriber->GetDGTask();
            std::printf("  point %s: url ok %d, checking %d, engine state %d (desired %d), last stop %d, busy %d, "
                        "%u bytes, %s\n",
                        p->Name.c_str(), p->URLOk, p->SelectTable->WorkingDPCount, p->DGState, p->DGDesiredState,
                        p->LastStopReason, p->IsAsyncOperationProcessing(), p->Downloaded, p->URL.c_str());
            // A point may have no download at the moment; its own line above is printed all the
            // same.
            if (run != nullptr)
                std::printf("    its download: running %d, in transition %d, finished %d, stop %d\n", run->IsRunning(),
                            run->IsInTransition(), run->IsFinished(), run->FStopReason);
        }
    }

    std::string PortOfSite() {
        // Read from the program's own settings, so that the test and the program agree on the
        // port.
        const std::string cfg = ReadFile(World + "/home/cfg/AppManager.dat");
        const size_t at = cfg.find("DownloadHost=127.0.0.1:");
        return at == std::string::npos ? "" : cfg.substr(at + 23, cfg.find_first_of("\r\n", at) - at - 23);
    }
    // The site's port accepts a connection.
    bool Listening() {
        // Opened for one attempt and closed again. Close-on-exec keeps it out of a child started
        // meanwhile.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(std::atoi(PortOfSite().c_str())));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

    // Set when the new drive's dialog is answered and not cleared again; LibraryCreated reads it
    // to tell an answered question from one that never came.
    bool m_bAsked = false;
    // Must stay declared before Artifacts and Songs: members are initialised in the order of
    // declaration, and both are made from it.
    std::string World;
    std::string Artifacts;
    std::map<std::string, TSong> Songs;
    TAppManager& Manager;
    TQuaverlyDownloadMainFrm& Form;
};

}  // namespace

// Ends 2 on wrong arguments and 0 when the walk passed, nothing was left running and the program
// itself returned 0; otherwise 1.
int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--world") != 0) {
        std::fprintf(stderr, "usage: %s --world <world folder>\n", argv[0]);
        return 2;
    }
    const std::string world = argv[2];
    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    bool passed = false;
    // Declared out here because the steps run long after the Started hook has returned, and nginx
    // has to be stopped after the program has ended.
    std::unique_ptr<TRoad> road;
    hooks.Started = [&](TAppManager& AManager, TQuaverlyDownloadMainFrm& AForm) {
        road = std::make_unique<TRoad>(world, AManager, AForm);
        // The new drive's question first, answered as a user does; it waits in
        // the program's loop, not below the walk, which then runs inside that
        // loop and closes the window at its end.
        auto* timer = new QTimer(&AForm);
        auto* since = new QElapsedTimer;
        since->start();
        // The two pointers are captured by value: they are locals of the hook, which has returned
        // by the time the first tick comes.
        QObject::connect(timer, &QTimer::timeout, &AForm, [&, timer, since] {
            if (road->AnswerNewDrive(since->elapsed() > 60000) == TRoad::kWaiting) return;
            timer->stop();
            // The timer is stopped by now, so no later tick reads the clock. The timer itself
            // belongs to the form and goes with it.
            delete since;
            // Starts the walk from the event loop after this tick has returned, not from within
            // the timer's own handler.
            QTimer::singleShot(0, &AForm, [&] {
                // Without the library the walk is skipped, but the window closes either way; that
                // is what lets QuaverlyMain return.
                passed = road->LibraryCreated() && road->Walk();
                AForm.close();
            });
        });
        timer->start(100);
    };
    // The program sees its name alone, not --world. The array and the count stay in main's frame,
    // as Qt keeps referring to them while the application lives.
    char* args[] = {argv[0], nullptr};
    int count = 1;
    const int result = QuaverlyMain(count, args, &hooks);
    // Before the children are counted, or the restarted nginx would be reported as left behind.
    // The road is null if the program ended before its Started hook ran.
    if (road) road->Nginx.Stop();
    road.reset();
    for (const auto& prompt : prompter.Prompts())
        std::printf("asked \"%s\" (%s)\n", kitholm::GbkToUtf8(prompt.Text).c_str(),
                    kitholm::GbkToUtf8(prompt.Caption).c_str());

    // Everything the program started has ended with it.
    // What may outlive the program's close are the threads that live as long
    // as their libraries: Qt's D-Bus thread, GLib's thread pool and the
    // main loops GStreamer's device watches run (waiting in poll, where no
    // worker of the program or the engines waits). The media stack's pipeline
    // threads end shortly after the player is freed.
    auto ownLeft = [] {
        std::vector<std::string> left;
        for (const std::string& t : Threads()) {
            const std::string tid = t.substr(0, t.find(' '));
            const std::string name = t.substr(t.find(' ') + 1);
            long call = -1;
            // The file begins with the number of the call the thread waits in. A running thread
            // shows a word instead, which does not parse, so it is not taken for one waiting in
            // poll.
            std::ifstream(std::string("/proc/self/task/") + tid + "/syscall") >> call;
            const bool library = name == "QDBusConnection" ||
                                 name.rfind("pool-", 0) == 0 || call == SYS_poll;
            // The main thread's id equals the process id; it is running this check and is not
            // counted.
            if (!library && tid != std::to_string(::getpid())) left.push_back(t);
        }
        return left;
    };
    // Threads that are just ending get up to 30 s; the loop stops as soon as none is left.
    const auto settle = Clock::now() + std::chrono::seconds(30);
    while (!ownLeft().empty() && Clock::now() < settle) ::usleep(50 * 1000);
    // Taken again after the wait, so the report names what is left now, not what the last test in
    // the loop saw.
    const std::vector<std::string> threads = ownLeft();
    const std::vector<std::string> children = Children();
    const bool clean = threads.empty() && children.empty();
    std::printf("demo step 08-full-stop: %s, %zu thread(s) of its own, %zu child process(es) left\n",
                clean ? "passed" : "FAILED", threads.size(), children.size());
    for (const auto& t : threads) std::printf("  thread %s\n", t.c_str());
    for (const auto& c : children) std::printf("  child %s\n", c.c_str());
    if (!clean && std::getenv("QV_DEMO_GDB") != nullptr) {
        // The debugger writes to the same output, so what is buffered here has to go out first to
        // keep the order.
        std::fflush(stdout);
        // Run after the children were listed, so the shell and the debugger are not among them.
        // Lines that begin with "[" are dropped from the stack listing.
        std::system(("gdb -batch -ex 'thread apply all bt 12' -p " + std::to_string(::getpid()) + " 2>/dev/null | grep -v '^\\[' ").c_str());
    }
    if (result != 0) std::printf("the program ended with %d\n", result);
    return passed && clean && result == 0 ? 0 : 1;
}
