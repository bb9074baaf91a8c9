// The downloading-task agent and the download-operate interface over real
// metadata-item tasks: who watches what, and who hears an event first.
#include "quaverly/category/TDownloadOperateInterface.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "MITaskFixture.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/category/TDownloadingTaskAgent.h"

namespace {

using namespace qvtest;

// Every event of the interface as a line; a song's removal or destruction
// also notes whether the categories still held it when it was heard.
struct TDOIRecorder : TDOIContext {
    // Constructing the context already subscribes it to the interface. The categories may be null
    // as long as no event arrives that asks Held about an item.
    TDOIRecorder(TDownloadOperateInterface* AInterface, TCategoryManager* ACategories)
        : TDOIContext(AInterface), Categories(ACategories) {}
    // Asks the categories at the moment of the event, so the answer shows whether they had acted
    // before the interface passed it on. A null item counts as unfiled.
    std::string Held(TMetaInfo* AItem) const {
        return AItem != nullptr && !Categories->CategoriesOfMI(AItem->MIKey).empty() ? " filed"
                                                                                     : " unfiled";
    }
    // The path and the key are dropped: the tests compare only the order and number of the events.
    void OnCategoryMIAdded(const std::string&, const TMIKey&) override { Lines.push_back("song+"); }
    void OnCategoryMIRemoved(const std::string&, const TMIKey&) override {
        Lines.push_back("song-");
    }
    void OnCategoryAdded(const std::string&, const std::string&) override {
        Lines.push_back("category+");
    }
    void OnCategoryRemoved(const std::string&, const std::string&) override {
        Lines.push_back("category-");
    }
    void OnMITaskStatusUpdate(TMITask* ATask) override {
        Lines.push_back("status" + Held(ATask->MetaInfo));
    }
    void OnMITaskPropertyUpdate(TMITask*) override { Lines.push_back("property"); }
    void OnDestroyMITaskMIInstance(TMITask* ATask) override {
        Lines.push_back("destroy task" + Held(ATask->MetaInfo));
    }
    void OnDestroyMIInstance(TMetaInfo* AItem) override {
        Lines.push_back("destroy item" + Held(AItem));
    }
    // Not owned; TearDown frees the recorder before the categories.
    TCategoryManager* Categories;
    std::vector<std::string> Lines;
};

// Counts the agent's own events, without the interface in between. Like the recorder, it is
// subscribed by its construction.
struct TDTACounter : TDTAContext {
    using TDTAContext::TDTAContext;
    void OnMITaskStatusUpdate(TMITask*) override { ++Status; }
    void OnMITaskPropertyUpdate(TMITask*) override { ++Property; }
    void OnDestroyMITaskMIInstance(TMITask*) override { ++DestroyedWithTask; }
    void OnDestroyMIInstance(TMetaInfo*) override { ++Destroyed; }
    int Status = 0, Property = 0, DestroyedWithTask = 0, Destroyed = 0;
};

class FanOutTest : public MITaskFixture {
protected:
    void SetUp() override {
        MITaskFixture::SetUp();
        MakeManager(4, false);
        // Only made here. Each test opens it, alone or through OpenAll, after which songs and
        // tasks get their watchers.
        agent = std::make_unique<TDownloadingTaskAgent>(store.get());
    }
    // Frees in the reverse order of OpenAll, since each object was given raw pointers to those
    // made before it. A test that opened the agent alone has the others null, which reset accepts.
    void TearDown() override {
        recorder.reset();
        doi.reset();
        categories.reset();
        agent.reset();
        MITaskFixture::TearDown();
    }
    // Agent, categories over the shipped templates and the interface, in the
    // order the application opens them.
    void OpenAll() {
        // The order decides who hears first: the categories subscribe to the agent before the
        // interface does, and the agent tells its subscribers in that order.
        agent->Open();
        std::filesystem::create_directories(dir / "MetaInfo");
        categories = std::make_unique<TCategoryManager>(dir / "MetaInfo/category/", nullptr,
                                                        agent.get(), store.get(), QV_CMCONFIG);
        categories->Start();
        doi = std::make_unique<TDownloadOperateInterface>(agent.get(), categories.get());
        doi->Open();
        recorder = std::make_unique<TDOIRecorder>(doi.get(), categories.get());
    }
    // The song's file is complete and on disk.
    void Finish(TMetaInfo* ASong) {
        // Nothing is downloaded: the state is set by hand and a few bytes stand for the song. No
        // event is raised either, so the categories learn of it only at the next status update or
        // FileMetaInfo.
        TMIAttachedFile* f = Music()->CreateAttachedFile(ASong, "SongDownloadURL");
        ASSERT_NE(f, nullptr);
        ASong->SetPropValue("SongDownloadURL", "http://h/x.mp3");
        f->State = 2;
        // The stream does not make folders, and without this it would fail silently and leave no
        // file.
        std::filesystem::create_directories(kitholm::NativePath(f->LocalDir));
        // The stream is a temporary, closed at the end of the statement, so the file is on disk
        // when the helper returns.
        std::ofstream(kitholm::NativePath(f->GetLocalFileName())) << "ID3";
    }

    std::unique_ptr<TDownloadingTaskAgent> agent;
    std::unique_ptr<TCategoryManager> categories;
    std::unique_ptr<TDownloadOperateInterface> doi;
    std::unique_ptr<TDOIRecorder> recorder;
};

}  // namespace

// Creating the task attaches it to its song, which adds the task's watcher beside the item's.
TEST_F(FanOutTest, AnItemGetsAWatcherThenItsTaskOneEach) {
    agent->Open();
    TDTACounter counter(agent.get());
    TMetaInfo* pSong = Song("a");
    EXPECT_EQ(agent->ItemWatchers.size(), 1u);
    EXPECT_TRUE(agent->TaskWatchers.empty());
    TMITask* pTask = manager->CreateMITask(pSong, nullptr);
    ASSERT_NE(pTask, nullptr);
    EXPECT_EQ(agent->TaskWatchers.size(), 1u);
    pSong->SetMITask(pTask);  // attached again: nothing new
    EXPECT_EQ(agent->TaskWatchers.size(), 1u);
    EXPECT_EQ(agent->ItemWatchers.size(), 1u);
    pTask->NotifyStatusUpdate();
    pTask->RecalcProgress();
    // One event each, although the task was attached twice: a second watcher would have made it
    // two.
    EXPECT_EQ(counter.Status, 1);
    EXPECT_EQ(counter.Property, 1);
    // Closing frees the watchers; the subscriber stays and hears nothing more.
    agent->Close();
    EXPECT_TRUE(agent->TaskWatchers.empty() && agent->ItemWatchers.empty());
    pTask->NotifyStatusUpdate();
    EXPECT_EQ(counter.Status, 1);
    // Close does not unsubscribe anyone, so the counter still counts as attached.
    EXPECT_TRUE(counter.Attached);
}

TEST_F(FanOutTest, TheCategoriesHearATaskBeforeTheInterfaceDoes) {
    OpenAll();
    ASSERT_EQ(agent->Subscribers.size(), 2u);
    // The categories hold the first place and the interface's own subscriber the second.
    EXPECT_EQ(agent->Subscribers[1], doi->AgentSubscriber.get());
    TMetaInfo* pSong = Song("a", "X");
    TMITask* pTask = manager->CreateMITask(pSong, nullptr);
    ASSERT_NE(pTask, nullptr);
    pTask->NotifyStatusUpdate();
    // The song has no file yet, so the categories file nothing and the status comes through alone.
    EXPECT_EQ(recorder->Lines, std::vector<std::string>{"status unfiled"});
    recorder->Lines.clear();
    Finish(pSong);
    pTask->NotifyStatusUpdate();
    // Filed (the singer's category made, the song in three lists) before the
    // interface passes the task's change on.
    EXPECT_EQ(recorder->Lines,
              (std::vector<std::string>{"song+", "category+", "song+", "song+", "status filed"}));
}

TEST_F(FanOutTest, ADestroyedSongIsHeardOfBeforeTheCategoriesDropIt) {
    OpenAll();
    TMetaInfo* pWithTask = Song("a", "X");
    ASSERT_NE(manager->CreateMITask(pWithTask, nullptr), nullptr);
    Finish(pWithTask);
    TMetaInfo* pAlone = Song("b", "Y");
    Finish(pAlone);
    // Filed directly, because a song without a task has no status update to bring it in.
    categories->FileMetaInfo(pWithTask);
    categories->FileMetaInfo(pAlone);
    // A task whose watcher is gone still gets its destruction announced.
    agent->TaskWatchers.clear();
    // Drops the events of the filing, so that only those of the destruction are compared.
    recorder->Lines.clear();
    Music()->DestroyMetaInfoInstance(pWithTask, false);
    Music()->DestroyMetaInfoInstance(pAlone, false);
    // Each song is announced once, while still filed: through its task if it has one, else as an
    // item. Then it leaves its three lists, and its singer's category, now empty, goes before the
    // last of them.
    EXPECT_EQ(recorder->Lines, (std::vector<std::string>{"destroy task filed", "song-", "song-",
                                                         "category-", "song-", "destroy item filed",
                                                         "song-", "song-", "category-", "song-"}));
    EXPECT_TRUE(agent->ItemWatchers.empty());
    // Category paths are GBK, so the literal is converted before the lookup.
    EXPECT_EQ(categories->FindCategory(kitholm::Utf8ToGbk("我的音乐"))->MIItems.size(), 0u);
}

TEST_F(FanOutTest, ADoubleSubscriptionHearsOnceAndNoSubscriberDropsTheEvent) {
    agent->Open();
    TDTACounter counter(agent.get());
    // The constructor has subscribed the counter, so this second try is refused; had it been
    // accepted, the status below would count twice.
    EXPECT_FALSE(agent->Subscribe(&counter));
    TMITask* pTask = manager->CreateMITask(Song("a"), nullptr);
    pTask->NotifyStatusUpdate();
    EXPECT_EQ(counter.Status, 1);
    EXPECT_TRUE(agent->Unsubscribe(&counter));
    EXPECT_FALSE(agent->Unsubscribe(&counter));
    EXPECT_FALSE(counter.Attached);
    pTask->NotifyStatusUpdate();
    EXPECT_EQ(counter.Status, 1);

    // An interface without categories still passes on the agent's task events.
    TDownloadOperateInterface doiAlone(agent.get(), nullptr);
    doiAlone.Open();
    pTask->NotifyStatusUpdate();  // no subscriber: nothing happens
    // Null categories do here, since only a property update follows and the recorder notes it
    // without asking Held.
    TDOIRecorder twice(&doiAlone, nullptr);
    EXPECT_FALSE(doiAlone.Subscribe(&twice));
    pTask->RecalcProgress();
    EXPECT_EQ(twice.Lines, std::vector<std::string>{"property"});
    // After Close the interface passes nothing on, though the recorder and the agent live on, so
    // the second recalculation adds no line.
    doiAlone.Close();
    pTask->RecalcProgress();
    EXPECT_EQ(twice.Lines.size(), 1u);
}
