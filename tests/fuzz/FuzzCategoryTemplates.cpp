// The category templates and their rules. Byte 0 bit 0 set: the rest is a
// rule, evaluated for a song of a store; a rule "X=$P[NodeName]" must hold
// exactly for a category named after X's value, as filing takes for granted.
// Clear: the rest is "CMConfig.ini"; the tree is built from it and the song
// filed twice, after which every category must be found by its path and the
// song's categories must hold it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FuzzScratchDir.h"
#include "hash/SHA1.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfoManager.h"

class TCategoryManagerTestAccess {
public:
    // The manager made again from other templates, in place.
    static void Rebuild(TCategoryManager& AManager, const std::string& AFile) {
        AManager.FreeTree();
        AManager.m_NodeNameOperands.clear();
        AManager.Templates = std::make_unique<TCategoryAutoCfg>(AFile);
        AManager.Load();
    }
};

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

struct TWorld {
    TMetaInfoSHAHost Host{&Sha};
    std::unique_ptr<TMetaInfoManager> Store;
    TMIKey Song{};
    // Rules are evaluated by categories of a manager without templates.
    std::unique_ptr<TCategoryManager> Rules;
    TWorld() {
        Store = std::make_unique<TMetaInfoManager>(fuzzscratch::Dir(), &Host);
        Store->LargeLocDirIndex = false;
        Store->InitAllMetaInfoDefines();
        TMetaInfoDefine* music = Store->GetMetaInfoDefine("MI_Music");
        music->CalcMIKeyFromValues({"Song", "Singer (x)|y"}, Song);
        TMetaInfo* item = music->CreateMetaInfoWithMIKey(Song, {"SongName=Song", "SingerName=Singer (x)|y"});
        if (item == nullptr) __builtin_trap();
        item->SetPropValue("CreateTime", "20240101120000");
        Rules = std::make_unique<TCategoryManager>("", nullptr, nullptr, Store.get(), fuzzscratch::Dir() + "/none.ini");
    }
};

TWorld& World() {
    static TWorld w;
    return w;
}

void Rule(const std::string& AText) {
    TWorld& w = World();
    TCategoryManager& m = *w.Rules;
    TCMRule rule(nullptr);
    rule.SetText(AText, "");
    const bool bFirst = rule.Evaluate(w.Song);
    if (rule.Evaluate(w.Song) != bFirst) __builtin_trap();
    const std::string* pOperand = rule.NameEqualityOperand();
    if (pOperand == nullptr) return;
    TCategory probe(&m, nullptr, "probe", true);
    const TCMValue value = probe.ResolveOperand(*pOperand, w.Song);
    if (!value.Valid || value.Kind != TCMValue::kText) return;
    TCategory named(&m, nullptr, value.Str, true);
    TCategory other(&m, nullptr, value.Str + "~", true);
    TCMRule onNamed(&named), onOther(&other);
    onNamed.SetText(AText, "");
    onOther.SetText(AText, "");
    if (!onNamed.Evaluate(w.Song) || onOther.Evaluate(w.Song)) __builtin_trap();
}

void Check(TCategoryManager& AManager, TCategory* ACategory) {
    if (AManager.FindCategory(ACategory->Path) != ACategory) __builtin_trap();
    for (const auto& c : ACategory->Children) {
        if (c->Parent != ACategory) __builtin_trap();
        Check(AManager, c.get());
    }
}

void Templates(const uint8_t* AData, size_t ASize) {
    TWorld& w = World();
    const std::string file = fuzzscratch::Dir() + "/CMConfig.ini";
    fuzzscratch::WriteFile(file, AData, ASize);
    static TCategoryManager m("", nullptr, nullptr, w.Store.get(), file, [] { return 45427.5; });
    TCategoryManagerTestAccess::Rebuild(m, file);
    m.FileMI(w.Song);
    m.FileMI(w.Song);
    for (TCategory* p : m.Roots) Check(m, p);
    for (const std::string& path : m.CategoriesOfMI(w.Song)) {
        TCategory* p = m.FindCategory(path);
        if (p == nullptr || !p->HasMI(w.Song)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize < 1) return 0;
    if (AData[0] & 1)
        Rule(std::string(reinterpret_cast<const char*>(AData) + 1, ASize - 1));
    else
        Templates(AData + 1, ASize - 1);
    return 0;
}
