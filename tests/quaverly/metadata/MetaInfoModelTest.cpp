/*
 * Tests the in-memory model of songs: how a song's key is derived from its name and singer, how
 * the manager registers songs under that key, and how attached files, download state and observers
 * behave. Music() creates items, either loose ones or ones registered in m_Manager, whose list and
 * key lookup the tests then inspect. m_Host records dropped seed files and decides whether a task
 * may be deleted. Keys are taken from property values, so the values and the key given at creation
 * must agree. Destroying a registered song removes it from the list and takes its own entries out
 * of the key lookup.
 */
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "MetadataFixture.h"

namespace qvtest {
namespace {

const std::string kSongGbk = "\xB8\xE8";            // 歌
const std::string kSingerGbk = "\xB8\xE8\xCA\xD6";  // 歌手

// AHex is 40 hex digits, two for each of the 20 bytes of a SHA1.
TMIKey KeyOf(const std::string& AHex) {
    TMIKey k{};
    HexStrToMIKey(AHex, k);
    return k;
}

using ModelTest = MetadataTest;

TEST_F(ModelTest, MIKeyIsTheDigestOfTheHexDigests) {
    // Computed outside: SHA1(HEX(SHA1(gbk song)) + HEX(SHA1(gbk singer))).
    TMIKey key{};
    ASSERT_TRUE(Music()->CalcMIKeyFromValues({kSongGbk, kSingerGbk}, key));
    EXPECT_EQ(MIKeyToHexStr(key), "6B55615BC9DD77EBD1E0D3E0B2EDB37AF886FD98");
    // Hashing each name first gives parts of fixed length. With the names simply joined, "AB" by
    // "C" and "A" by "BC" would get one key.
    EXPECT_NE(MIKeyToHexStr(key),
              "36C1178A71060B14839E25D4230B80A660CC9C40");  // SHA1 of the joined names
    // The second name is in small letters on purpose: property names are matched without regard to
    // case, and the key still agrees.
    TMetaInfo* item =
        Music()->CreateMetaInfoWithMIKey(key, {"SongName=" + kSongGbk, "singername=" + kSingerGbk});
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->MIKeyText, "6B55615BC9DD77EBD1E0D3E0B2EDB37AF886FD98");
    EXPECT_EQ(m_Manager->GetMetaInfoByMIKeyText(item->MIKeyText), item);
    EXPECT_EQ(Music()->ValidMICount, 1);
}

// A site-task context over a real lock whose variable read fails midway, as
// a text that cannot be built would.
class TFailingNodeVars : public TMISGNodeVars {
public:
    int32_t HandleLockSiteInfo() override {
        Lock.lock();
        return 0;
    }
    int32_t HandleUnLockSiteInfo() override {
        Lock.unlock();
        return 0;
    }
    int32_t HandleGetNodeInfoVarByName(const TMIKey&, const char* AName, char* AValue,
                                       uint32_t ASize) override {
        // Failing at the singer rather than at the song name lets the read begin, so the exception
        // leaves while the lock is held.
        if (std::string(AName) == "SingerName") throw std::runtime_error("no memory for the text");
        std::snprintf(AValue, ASize, "%s", "value");
        return 0;
    }
    std::mutex Lock;
};

TEST_F(ModelTest, ANodeReadThatFailsLeavesTheSiteLockFree) {
    TFailingNodeVars vars;
    const TMIKey node = KeyOf("00112233445566778899AABBCCDDEEFF00112233");
    TMIKey key{};
    EXPECT_THROW(Music()->CalcMIKeyFromSGNode(node, &vars, key), std::runtime_error);
    ASSERT_TRUE(vars.Lock.try_lock()) << "the key's read left the lock held";
    // The lock must be given back here, because the second read takes it again through
    // HandleLockSiteInfo and would wait for good.
    vars.Lock.unlock();
    TLooseItem item(Music()->CreateMetaInfo());
    EXPECT_THROW(Music()->GetAllMIPropValueFromSGNode(node, &vars, item.get()), std::runtime_error);
    ASSERT_TRUE(vars.Lock.try_lock()) << "the properties' read left the lock held";
    // A mutex must not be destroyed while locked, and vars goes at the end of this test.
    vars.Lock.unlock();
}

// The secondary key is the key the same song would have with the singer "NULL". It therefore does
// not depend on the real singer, and an empty singer gives the same one. A song whose singer
// already is "NULL" has none, as it would equal its own key, and without a song name there is
// nothing to derive it from.
TEST_F(ModelTest, SecondaryKeys) {
    std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
    item->SetPropValue("SongName", kSongGbk);
    TMIKey key{};
    item->SetPropValue("SingerName", "NULL");
    EXPECT_FALSE(Music()->CalcSecondaryMIKey(item.get(), key));
    item->SetPropValue("SingerName", "");
    ASSERT_TRUE(Music()->CalcSecondaryMIKey(item.get(), key));
    EXPECT_EQ(MIKeyToHexStr(key), "194C9949222C4FFF41F5AB02267A1F322CF61F09");
    item->SetPropValue("SingerName", kSingerGbk);
    ASSERT_TRUE(Music()->CalcSecondaryMIKey(item.get(), key));
    EXPECT_EQ(MIKeyToHexStr(key), "194C9949222C4FFF41F5AB02267A1F322CF61F09");
    item->SetPropValue("SongName", "");
    EXPECT_FALSE(Music()->CalcSecondaryMIKey(item.get(), key));
}

TEST_F(ModelTest, SongWithUnknownSingerMeetsTheKnownOneInEitherOrder) {
    {
        TMetaInfo* real = AddSong(kSongGbk, kSingerGbk);
        ASSERT_NE(real, nullptr);
        // The "NULL" song's key is the real one's secondary key: refused, the real one answers.
        EXPECT_EQ(AddSong(kSongGbk, "NULL"), real);
        EXPECT_EQ(m_Manager->MetaInfoList.Count, 1);
        // Destroying the real song must clear both its entries, its own key and the secondary one,
        // or the lookup below would return a freed item.
        Music()->DestroyMetaInfoInstance(real, false);
        EXPECT_EQ(m_Manager->MetaInfoList.Count, 0);
        EXPECT_EQ(m_Manager->GetMetaInfoByMIKeyText("194C9949222C4FFF41F5AB02267A1F322CF61F09"),
                  nullptr);
    }
    // With the store empty again the unknown singer's song gets the key for itself. The real song,
    // added second, is still accepted under its own key but must not take over this entry.
    TMetaInfo* unknown = AddSong(kSongGbk, "NULL");
    ASSERT_NE(unknown, nullptr);
    TMetaInfo* real = AddSong(kSongGbk, kSingerGbk);
    ASSERT_NE(real, nullptr);
    EXPECT_NE(real, unknown);
    EXPECT_EQ(m_Manager->GetMetaInfoByMIKeyText("194C9949222C4FFF41F5AB02267A1F322CF61F09"),
              unknown);
    // Unregistering the real one leaves the other's entry in place.
    Music()->DestroyMetaInfoInstance(real, false);
    EXPECT_EQ(m_Manager->GetMetaInfoByMIKeyText("194C9949222C4FFF41F5AB02267A1F322CF61F09"),
              unknown);
    EXPECT_EQ(Music()->ValidMICount, 1);
}

TEST_F(ModelTest, KeyThatDoesNotMatchItsValuesIsRefused) {
    TMIKey wrong = KeyOf("59DEEC9A57C8D20B19FD92231A1098F41237FDA5");  // of A and B
    EXPECT_EQ(Music()->CreateMetaInfoWithMIKey(wrong, {"SongName=A", "SingerName=C"}), nullptr);
    EXPECT_EQ(Music()->CreateMetaInfoWithMIKey(wrong, {"SongName=A"}), nullptr);
    EXPECT_EQ(m_Manager->MetaInfoList.Count, 0);
    // The same key with the values it was made from is accepted, so the two refusals above came
    // from the values and not from the key.
    EXPECT_NE(Music()->CreateMetaInfoWithMIKey(wrong, {"SongName=A", "SingerName=B"}), nullptr);
}

// A song with a music file whose download points are the given URLs, the first current.
TMIAttachedFile* SongFile(TMetaInfo* AItem, const std::vector<std::string>& AURLs) {
    TMIAttachedFile* f = AItem->AddAttachedFile("SongDownloadURL");
    for (const std::string& u : AURLs) {
        TMIAttachFileDPInfo dp;
        dp.URL = u;
        f->AddDP(dp);
    }
    // The current URL lives in the item's property, not in the file's list, so the two are set
    // separately and can differ in order.
    if (!AURLs.empty()) AItem->SetPropValue("SongDownloadURL", AURLs[0]);
    return f;
}

std::vector<std::string> URLs(TMIAttachedFile* AFile) {
    std::vector<std::string> out;
    for (const auto& dp : AFile->DPList) out.push_back(dp.URL);
    return out;
}

// The point that was current goes to the end of the list, or out of it when blacklisted, and the
// next one becomes current: U1, U2, U3 turns into U2, U3, U1 or into U2, U3. The file returns to
// its unstarted state and loses its extension, since another point may deliver another format.
TEST_F(ModelTest, ResetForReDownloadMovesToTheNextPoint) {
    struct Case {
        bool blacklisted;
        std::vector<std::string> expected;
    } cases[] = {{false, {"U2", "U3", "U1"}}, {true, {"U2", "U3"}}};
    for (const Case& c : cases) {
        // The flag in the name ("A0", "A1") gives the two songs different keys, as the first is
        // still registered when the second is added.
        TMetaInfo* item = AddSong("A" + std::to_string(c.blacklisted), "B");
        ASSERT_NE(item, nullptr);
        TMIAttachedFile* f = SongFile(item, {"U1", "U2", "U3"});
        // The referer belongs to the old URL, so it has to be cleared when the current point
        // changes.
        item->SetPropValue("SongDownloadURL_ref", "page");
        f->FileName = "B_A.mp3";
        f->FileSize = 100;
        f->Progress = 40;
        f->State = 3;
        f->ResetForReDownload(c.blacklisted);
        EXPECT_EQ(item->GetPropValue("SongDownloadURL"), "U2");
        EXPECT_EQ(item->GetPropValue("SongDownloadURL_ref"), "");
        EXPECT_EQ(URLs(f), c.expected);
        EXPECT_EQ(f->FileName, "B_A");
        EXPECT_EQ(f->State, 0);
        EXPECT_EQ(f->FileSize, 0u);
    }
    // One point: the same URL stays, its seed file is dropped.
    TMetaInfo* single = AddSong("S", "B");
    TMIAttachedFile* f = SongFile(single, {"U1"});
    f->ResetForReDownload(false);
    EXPECT_EQ(single->GetPropValue("SongDownloadURL"), "U1");
    EXPECT_EQ(m_Host.SeedFiles.back(), "U1");
}

TEST_F(ModelTest, MoveCurrentURLFirstSwaps) {
    std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
    TMIAttachedFile* f = SongFile(item.get(), {"A", "B", "C"});
    item->SetPropValue("SongDownloadURL", "C");
    f->MoveCurrentURLFirst();
    // C and A change places and B stays. Moving C to the front and shifting the rest would give C,
    // A, B instead.
    EXPECT_EQ(URLs(f), (std::vector<std::string>{"C", "B", "A"}));
}

// State 2 is finished, 3 failed and 1 still under way. A failed optional file counts as settled,
// so it holds up neither check, while one under way holds up only the check of all files. A
// mandatory file has to reach 2, and an item without files is not finished.
TEST_F(ModelTest, DownloadFinishedAndFailed) {
    std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
    EXPECT_FALSE(item->IsMandatoryDownloadFinished());
    TMIAttachedFile* song = SongFile(item.get(), {"U"});
    EXPECT_TRUE(song->Mandatory);
    song->State = 2;
    item->SetPropValue("LyricDownloadURL", "L");
    TMIAttachedFile* lyric = item->AddAttachedFile("LyricDownloadURL");
    EXPECT_FALSE(lyric->Mandatory);
    lyric->State = 3;
    EXPECT_TRUE(item->IsMandatoryDownloadFinished());
    EXPECT_TRUE(item->IsAllDownloadFinished());
    lyric->State = 1;
    EXPECT_TRUE(item->IsMandatoryDownloadFinished());
    EXPECT_FALSE(item->IsAllDownloadFinished());
    song->State = 3;
    EXPECT_FALSE(item->IsMandatoryDownloadFinished());
    item->SetPropValue("SongName", "A");
    item->SetPropValue("SingerName", "B");
    EXPECT_TRUE(item->IsDownloadFailed());

    // The values start at 1 so that the zeros expected below must have been written by the call;
    // an empty item must also not lead to a division by its total of zero.
    uint32_t total = 1, downloaded = 1;
    int32_t percent = 1;
    std::unique_ptr<TMetaInfo> empty(Music()->CreateMetaInfo());
    empty->GetDownloadProgress(total, percent, true, downloaded);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(percent, 0);
    // The song has 150 of 300 bytes and the lyric 100 of 100. Mandatory files alone give 50
    // percent; with the optional ones it is 250 of 400, or 62.5.
    song->FileSize = 300;
    song->Progress = 50;
    lyric->FileSize = 100;
    lyric->Progress = 100;
    item->GetDownloadProgress(total, percent, false, downloaded);
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(percent, 50);
    item->GetDownloadProgress(total, percent, true, downloaded);
    EXPECT_EQ(downloaded, 250u);
    EXPECT_EQ(percent, 62);  // 62.5 to even
}

// Attaches itself to the item when built and logs each callback as "name:event". It keeps only a
// reference to the log, so the log must outlive it.
struct TRecorder : TMetaInfoContext {
    TRecorder(TMetaInfo* AItem, std::vector<std::string>& ALog, const std::string& AName,
              bool ADetach)
        : TMetaInfoContext(AItem), Log(ALog), Name(AName), DetachOnUpdate(ADetach) {
        AttachToMetaInfo();
    }
    void AfterAttachToMITaskObj(TMITask*) override { Log.push_back(Name + ":attach"); }
    void BeforeDettachFromMITaskObj(TMITask*) override { Log.push_back(Name + ":detach"); }
    void AfterMetaInfoUpdated() override {
        Log.push_back(Name + ":updated");
        // Detaching here changes the item's list of observers while NotifyUpdated is still going
        // through it.
        if (DetachOnUpdate) DetachFromMetaInfo();
    }
    void BeforeMetaInfoDestroy() override { Log.push_back(Name + ":destroy"); }
    std::vector<std::string>& Log;
    std::string Name;
    bool DetachOnUpdate;
};

TEST_F(ModelTest, ObserverDetachingItselfSkipsNobody) {
    std::unique_ptr<TMetaInfo> item(Music()->CreateMetaInfo());
    std::vector<std::string> log;
    // The first and the last observer detach themselves: a would make a careless walk skip b, and
    // c tests the end of the list.
    TRecorder a(item.get(), log, "a", true), b(item.get(), log, "b", false),
        c(item.get(), log, "c", true);
    item->NotifyUpdated();
    EXPECT_EQ(log, (std::vector<std::string>{"a:updated", "b:updated", "c:updated"}));
    EXPECT_EQ(item->GetContextCount(), 1);
    log.clear();
    // No TMITask lives at this address, so the test holds only while the pointer is passed on and
    // compared, never read through.
    item->SetMITask(reinterpret_cast<TMITask*>(&log));
    item->ClearMITask();
    EXPECT_EQ(log, (std::vector<std::string>{"b:attach", "b:detach"}));
    EXPECT_EQ(item->MITask, nullptr);
}

TEST_F(ModelTest, AddPropertyAddsRefererAndRefusesDuplicates) {
    EXPECT_EQ(Music()->GetPropertyCount(), 10);
    EXPECT_FALSE(Music()->AddProperty("songname", false, false, false));
    // The "_ref" property comes from adding the URL property and counts among the ten, so it takes
    // up an index of its own.
    EXPECT_EQ(Music()->GetPropertyIndex("LYRICDOWNLOADURL_REF"), 6);
    EXPECT_TRUE(Music()->GetProperty(0)->Mandatory);
    EXPECT_TRUE(Music()->GetPropertyByName("SingerName")->ExtraKey);
    // Valid indexes run from 0 to 9; one past the end answers null.
    EXPECT_EQ(Music()->GetProperty(10), nullptr);
}

// A song whose task cannot go stays, and nobody hears of its destroy: the
// observers would have taken it out of every category and list.
TEST_F(ModelTest, DestroyWaitsForTheTaskToGoAndARefusedOneIsHeardByNobody) {
    struct THeard : TMetaInfoManagerContext {
        using TMetaInfoManagerContext::TMetaInfoManagerContext;
        void OnDestroyMIInstance(TMetaInfo*) override { Lines.push_back("store"); }
        std::vector<std::string> Lines;
    } heard(m_Manager.get());
    ASSERT_TRUE(heard.AttachToManager());
    TMetaInfo* item = AddSong("A", "B");
    item->MITask = reinterpret_cast<TMITask*>(this);
    // The host refuses to delete the task, so the first destroy must stop before it tells the
    // observers or touches the list.
    m_Host.DeleteTaskResult = false;
    Music()->DestroyMetaInfoInstance(item, true);
    EXPECT_EQ(m_Manager->MetaInfoList.Count, 1);
    EXPECT_TRUE(heard.Lines.empty());
    m_Host.DeleteTaskResult = true;
    // With the task gone the same call succeeds and is announced exactly once. The item pointer
    // must not be used after this.
    Music()->DestroyMetaInfoInstance(item, true);
    EXPECT_EQ(m_Manager->MetaInfoList.Count, 0);
    EXPECT_EQ(heard.Lines, std::vector<std::string>{"store"});
}

}  // namespace
}  // namespace qvtest
