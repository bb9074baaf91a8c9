// What a music site and the metadata server hand a metadata-item task: node
// events (node kinds, results, download-point names, health texts such as
// "OK;<URL>"), node variables (a candidate's "KBFileSize" and "FileFormat",
// a URL node's URL, the song's names), download-point rows with URLs, types
// and sizes, property answers and health answers, in any order, for a task
// made from a site node or from the metadata server. After every step the
// candidate tables must still count the checks in flight and the site lock
// must be free.
//
// Byte 0: bit 0 the task is made from a site node (else it asks the server),
// bit 1 health checks are off, bit 2 checking-only mode. Then steps, each a
// kind byte and its fields; texts are a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzScratchDir.h"
#include "hash/SHA1.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMIDPSelectRule.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/mitask/TMITaskManager.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// Every read consumes input, and reading past the end gives zeros or a short text instead of
// failing, so a step cut off by the end of the input still gets defined fields.
struct TReader {
    const uint8_t* p;
    size_t n;
    bool Empty() const { return n == 0; }
    uint8_t Byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint32_t U32() {
        // The first byte is the highest: 00 00 04 00 gives 1024. When the input runs out, the low
        // bytes are zero, so a lone 01 gives 0x01000000.
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        return v;
    }
    std::string Text() {
        size_t len = Byte();
        // A length byte of 5 with three bytes left gives those three.
        if (len > n) len = n;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

// Only the low three bits count, so there are just eight keys and Code(9) equals Code(1). Keys
// from separate steps therefore meet often, which lets events, variables and rows refer to the
// same node.
TMIKey Code(uint8_t AByte) {
    TMIKey key{};
    key.fill(static_cast<uint8_t>(AByte & 7));
    key[0] = 0xC0;
    return key;
}

const char* const kNames[] = {"SongDownloadURL", "LyricDownloadURL", "songdownloadurl", ""};
const char* const kVars[] = {"KBFileSize", "FileFormat", "SongDownloadURL", "SongName", "SingerName"};

// The site as the task reads it; variables and health words come from the input.
class TFuzzSite : public TMISiteTaskAccess, public TMISGNodeVars {
public:
    TMISGNodeVars& NodeVars() override { return *this; }
    // The lock is only a counter, so a path in the task that returns without unlocking shows up as
    // a nonzero depth in CheckInvariants.
    int32_t HandleLockSiteInfo() override {
        ++LockDepth;
        return 0;
    }
    int32_t HandleUnLockSiteInfo() override {
        --LockDepth;
        return 0;
    }
    int32_t HandleGetNodeInfoVarByName(const TMIKey& AKey, const char* AName, char* AValue, uint32_t ASize) override {
        // The first match wins: a second value pushed for the same key and name is never returned.
        for (const auto& v : Vars)
            if (v.Key == AKey && v.Name == AName) {
                // One byte is kept for the terminator, so ASize must be at least 1. A 10-byte
                // value read into 8 bytes arrives as its first 7.
                const size_t len = std::min<size_t>(v.Value.size(), ASize - 1);
                std::memcpy(AValue, v.Value.data(), len);
                AValue[len] = '\0';
                return 0;
            }
        return -1;
    }
    int32_t DoActionNode(const TMIKey&) override { return Refuse ? -1 : 0; }
    int32_t GetNodeInfo(const TMIKey&, siftery::stNodeRuntimeInfo_t* AInfo) override {
        std::snprintf(AInfo->szHealthState, sizeof AInfo->szHealthState, "%s", Health.c_str());
        return 0;
    }
    int32_t ManualDestroyNode(const TMIKey&, bool) override { return 0; }
    int32_t CheckURLHealth(const TMIKey&, uint32_t AUserValue, const std::string&) override {
        if (Refuse) return -1;
        // The reference is kept so that a kind 5 step can answer a check that was really asked
        // for. Nothing removes it, so the same check may be answered more than once. A refused
        // check is not recorded.
        Checks.push_back(AUserValue);
        return 0;
    }
    int32_t QueryMIPropInfo(const TMIKey&, const std::vector<std::string>&) override { return Refuse ? -1 : 0; }
    int32_t QueryMIDPInfo(const TMIKey&, const std::string&, int32_t) override { return Refuse ? -1 : 0; }

    struct TVar {
        TMIKey Key;
        std::string Name;
        std::string Value;
    };
    std::vector<TVar> Vars;
    std::string Health;
    std::vector<uint32_t> Checks;
    // While set, actions, health checks and both queries are turned down; locking, variable reads
    // and GetNodeInfo still succeed.
    bool Refuse = false;
    int LockDepth = 0;
};

struct TWorld {
    // Declared before the store, which is given its address while being constructed.
    TMITaskMetaInfoHost host{&Sha};
    TMetaInfoManager store{fuzzscratch::Dir(), &host};
    TWorld() { store.InitAllMetaInfoDefines(); }
};

// Recounts the records marked as checking in each candidate table and compares the sum with the
// table's own counter: with two of three records checking, WorkingDPCount must be 2.
void CheckInvariants(TMITaskManager& AManager, TFuzzSite* ASite) {
    if (ASite != nullptr && ASite->LockDepth != 0) __builtin_trap();
    std::vector<TMITask*> tasks;
    AManager.GetAllMITasks(&tasks);
    for (TMITask* pTask : tasks)
        for (int32_t i = 0; i < pTask->GetDownloadPointCount(); ++i) {
            const TMITaskDPSelectTable& table = *pTask->GetDownloadPoint(i)->SelectTable;
            int32_t nChecking = 0;
            for (const auto& r : table.Records) nChecking += r->Checking;
            if (nChecking != table.WorkingDPCount) __builtin_trap();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    // Built once and never deleted, so the definitions serve all inputs of the process. Whatever a
    // run hangs on it must be taken off again before the run ends.
    static TWorld* world = new TWorld();
    TReader in{AData, ASize};
    const uint8_t nMode = in.Byte();
    TMetaInfoDefine* music = world->store.GetMetaInfoDefine("MI_Music");

    TFuzzSite* pSite = nullptr;
    TMITaskManagerEnv env;
    env.CalculateSHA = [](const std::string& AText, TMIKey& ACode) {
        return SHA1Digest(AText.data(), AText.size(), ACode.data()) == 0;
    };
    // The task gets ownership of the site; pSite is only a borrowed pointer through which the
    // steps feed it. It is captured by reference, so it is declared before the manager that holds
    // this factory.
    env.SiteAccessFactory = [&pSite](TMITask*, TGUISGTask*) {
        auto p = std::make_unique<TFuzzSite>();
        pSite = p.get();
        return std::unique_ptr<TMISiteTaskAccess>(std::move(p));
    };
    TMITaskManager manager("FUZZ", 4, nullptr, 2, fuzzscratch::Dir() + "/", std::move(env));
    manager.IgnoreKRSCheckHealth = (nMode & 2) != 0;
    manager.DPSelectRules().LoadFromRuleTexts(
        {"$Ffksize([SongMirror].Info[FileSize])>=1024,[SongMirror].Info[FileFormat]=MP3", "filesize<100"});
    world->host.Manager = &manager;

    // A song of its own, never saved: the store's files stay as they are.
    std::unique_ptr<TMetaInfo> item(music->CreateMetaInfo());
    item->SetPropValue("SongName", "Song");
    item->SetPropValue("SingerName", "Singer");
    TMIKey key{};
    music->CalcMIKeyFromValues({"Song", "Singer"}, key);
    item->SetMIKey(key);
    // Cleared after SetMIKey. The steps below still pass item->MIKey back to the task as the
    // song's key.
    item->HasMIKey = false;
    const TMIKey node = Code(0);
    TMITask* pTask = (nMode & 1) ? manager.CreateMITask(item.get(), node, nullptr)
                                 : manager.CreateMITask(item.get(), nullptr);
    if (pTask == nullptr || pSite == nullptr) __builtin_trap();
    pTask->SetNeedDownloadAttachFile((nMode & 4) == 0);
    pTask->Run();

    int nSteps = 0;
    // The cap of 64 steps bounds the time one input can take.
    while (!in.Empty() && ++nSteps <= 64) {
        // Looked up again before each step instead of reusing the old pointer, since the step
        // before may have ended the task.
        pTask = manager.FindMITask(1, 1);
        if (pTask == nullptr) break;
        const uint8_t nKind = in.Byte();
        switch (nKind % 10) {
            case 0:
            case 1: {
                const uint8_t a = in.Byte(), b = in.Byte();
                siftery::stEventOutput_t ev{};
                // Bit 7 of a makes the result any 32-bit value, taken from four further bytes;
                // otherwise the event reports 0. The low four bits are the node kind, so 0x83 is
                // kind 3 with a result from the input.
                ev.nReturnCode = (a & 0x80) ? static_cast<int32_t>(in.U32()) : 0;
                siftery::stNodeEventInfo_t& info = ev.stNodeEventInfo;
                info.NodeType = static_cast<int32_t>(a & 0x0F);
                // Bit 7 of b addresses the event to another node than the task's own. The other
                // bits pick the keys: 0x91 gives Code(1) as the access code and, from 0x91 >> 3,
                // Code(2) as the download point.
                std::memcpy(info.MetaInfoAccessCode, (b & 0x80) ? Code(1).data() : node.data(), 20);
                std::memcpy(info.AccessCode, Code(b).data(), 20);
                std::memcpy(info.DPAccessCode, Code(b >> 3).data(), 20);
                info.MetaInfoRuleIndex = static_cast<int8_t>(in.Byte());
                const uint8_t nName = in.Byte();
                // Values below 4 pick a fixed name, so that known names come up often; any other
                // value is followed by a free text with its own length byte.
                const std::string sName = nName < 4 ? kNames[nName] : in.Text();
                std::snprintf(info.Identify, sizeof info.Identify, "%s", sName.c_str());
                const std::string sText = in.Text();
                // Copied without a terminator: a text that fills the field leaves no NUL in it,
                // while a shorter one is ended by the zeros of ev{}.
                std::memcpy(info.HealthInfo, sText.data(), std::min(sText.size(), sizeof info.HealthInfo));
                if (nKind % 10 == 0)
                    pTask->OnSiteNodeCreated(ev);
                else
                    pTask->OnSiteNodeActioned(ev);
                break;
            }
            case 2: {
                const uint8_t a = in.Byte();
                // With a = 0x11 the variable belongs to Code(1) and is named kVars[2].
                pSite->Vars.push_back({Code(a), kVars[(a >> 3) % 5], in.Text()});
                break;
            }
            case 3: {
                const uint8_t a = in.Byte();
                // Both texts are read here, ahead of the call, so the fields stand in the input as
                // URL, type, size.
                const std::string sURL = in.Text(), sType = in.Text();
                pTask->OnMIDPInfoCreated(item->MIKey, kNames[a % 4], sURL, in.U32(), sType);
                break;
            }
            case 4:
                pTask->OnQueryMIDPInfoActioned(item->MIKey, kNames[in.Byte() % 4]);
                break;
            case 5: {
                const uint8_t a = in.Byte();
                const int32_t nCode = (a & 1) ? 0 : (a & 2) ? 104 : static_cast<int32_t>(in.U32());
                // Picks one of the checks asked for so far, or a made-up reference when there are
                // none. With a = 6 and three checks, the second one is answered with code 104.
                const uint32_t nRef = pSite->Checks.empty() ? in.U32() : pSite->Checks[(a >> 2) % pSite->Checks.size()];
                pTask->OnCheckURLHealthActioned(item->MIKey, nRef, nCode);
                break;
            }
            case 6: {
                const uint8_t a = in.Byte();
                const std::vector<std::string> names{"DiscName"}, values{in.Text()};
                if (a & 1)
                    pTask->OnQueryMIPropInfoActioned(item->MIKey, 0, &names, &values);
                else
                    pTask->OnQueryMIPropInfoActioned(item->MIKey, -1, nullptr, nullptr);
                break;
            }
            case 7:
                // Changes only what the site answers from now on; the task is not called in this
                // step.
                pSite->Health = in.Text();
                pSite->Refuse = (in.Byte() & 1) != 0;
                break;
            case 8:
                if (in.Byte() & 1)
                    pTask->Stop();
                else
                    pTask->Run();
                break;
            case 9: {
                // A rule of its own, parsed and matched apart from the task, so rule texts other
                // than the two fixed ones are tried too.
                TMIDPSelectRule rule(0);
                rule.ParseRule(in.Text());
                rule.Matches(in.U32(), in.Text());
                break;
            }
        }
        CheckInvariants(manager, pSite);
    }
    manager.Close();
    // The world outlives this run but the manager is a local, so the pointer must go before the
    // function returns.
    world->host.Manager = nullptr;
    // Close must have detached the task from the item, which is still alive here.
    if (item->MITask != nullptr) __builtin_trap();
    return 0;
}
