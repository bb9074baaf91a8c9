// The category files as a crash, a full disk or another program may have
// left them. Byte 0 bit 0 set: the rest is "CMPersistent.dat"; a tree that
// reads is written again and must read back to the same bytes. Bit 2 set
// (bit 0 clear): the rest is "CMReDownload.dat" beside a sound tree; the
// songs it names are written and read back alike. Bit 3 set (bits 0 and 2
// clear): the rest is the note of a cut write ("CMCommit.dat") beside a
// sound tree, the temporaries it may name and a file outside the folder;
// the start finishes or undoes the write, leaves no note or temporary, and
// touches nothing outside the folder. Neither: the rest is the song list of
// the one category "L" of a sound tree (bit 1: a "KeepRecentWeek"
// category); what reads is written and read back alike. One manager per
// kind reads each input again in place, as its constructor does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "FuzzScratchDir.h"
#include "quaverly/category/CategoryFiles.h"
#include "quaverly/category/TCategoryManager.h"

class TCategoryManagerTestAccess {
public:
    static void Reload(TCategoryManager& AManager) {
        AManager.FreeTree();
        AManager.m_DirtyLists.clear();
        AManager.m_bStructureDirty = false;
        AManager.m_bReDownloadsDirty = false;
        AManager.Load();
    }
    static const std::set<std::string>& ReDownloads(const TCategoryManager& AManager) {
        return AManager.m_ReDownloads;
    }
    static std::string ReDownloadFileData(const TCategoryManager& AManager) {
        return AManager.ReDownloadFileData();
    }
};

namespace {

const TDateTime kNow = 45427.5;  // a Wednesday noon

std::string Dir(const char* AName) {
    std::string s = fuzzscratch::Dir() + "/" + AName + "/";
    std::filesystem::create_directories(s);
    return s;
}

std::string Templates(bool AWeek) {
    std::string s = fuzzscratch::Dir() + (AWeek ? "/week.ini" : "/plain.ini");
    std::string text = "[System]\nRootNodeCount=1\nRootNode0=L\n[L]\nNodeName=L\nCanOwnMI=True\n";
    if (AWeek) text += "SpecialProperty=KeepRecentWeek\n";
    fuzzscratch::WriteFile(s, text.data(), text.size());
    return s;
}

// A manager over the folder; its tree from the templates is written at once.
std::unique_ptr<TCategoryManager> Open(const std::string& ADir, bool AWeek) {
    auto p = std::make_unique<TCategoryManager>(ADir, nullptr, nullptr, nullptr, Templates(AWeek),
                                                [] { return kNow; });
    p->Flush();
    return p;
}

void Tree(const uint8_t* AData, size_t ASize) {
    static const std::string dir = Dir("tree");
    static std::unique_ptr<TCategoryManager> m = Open(dir, false);
    fuzzscratch::WriteFile(dir + "CMPersistent.dat", AData, ASize);
    TCategoryManagerTestAccess::Reload(*m);
    if (!m->LoadedFromFile) return;
    for (TCategory* p : m->Roots)
        if (m->FindCategory(p->Path) != p) __builtin_trap();
    const std::string first = m->PersistentFileData();
    fuzzscratch::WriteFile(dir + "CMPersistent.dat", first.data(), first.size());
    TCategoryManagerTestAccess::Reload(*m);
    if (!m->LoadedFromFile || m->PersistentFileData() != first) __builtin_trap();
}

void List(const uint8_t* AData, size_t ASize, bool AWeek) {
    static const std::string dirs[2] = {Dir("list"), Dir("week")};
    static std::unique_ptr<TCategoryManager> managers[2] = {Open(dirs[0], false), Open(dirs[1], true)};
    TCategoryManager& m = *managers[AWeek];
    const std::string file = dirs[AWeek] + m.MIListFileName("L");
    fuzzscratch::WriteFile(file, AData, ASize);
    TCategoryManagerTestAccess::Reload(m);
    TCategory* p = m.FindCategory("L");
    if (p == nullptr || !m.LoadedFromFile) __builtin_trap();
    std::vector<TCMMIItem> items(p->MIItems.begin(), p->MIItems.end());
    for (const TCMMIItem& i : items)
        if (m.CategoriesOfMI(i.Key) != std::vector<std::string>{"L"}) __builtin_trap();
    // What reading changed (a trim, damage, a time taken as now) is written.
    m.Flush();
    TCategoryManagerTestAccess::Reload(m);
    p = m.FindCategory("L");
    if (p == nullptr || p->MIItems.size() != items.size()) __builtin_trap();
    for (size_t i = 0; i < items.size(); ++i) {
        if (p->MIItems[i].Key != items[i].Key) __builtin_trap();
        // Times keep their second.
        if (CMTimeToText(p->MIItems[i].AddedTime) != CMTimeToText(items[i].AddedTime)) __builtin_trap();
    }
    std::filesystem::remove(file);
}

void ReDownloads(const uint8_t* AData, size_t ASize) {
    static const std::string dir = Dir("redownload");
    static std::unique_ptr<TCategoryManager> m = Open(dir, false);
    const std::string file = dir + "CMReDownload.dat";
    fuzzscratch::WriteFile(file, AData, ASize);
    TCategoryManagerTestAccess::Reload(*m);
    if (!m->LoadedFromFile) __builtin_trap();
    const std::set<std::string> read = TCategoryManagerTestAccess::ReDownloads(*m);
    for (const std::string& k : read)
        if (k.size() != 40) __builtin_trap();
    const std::string again = TCategoryManagerTestAccess::ReDownloadFileData(*m);
    fuzzscratch::WriteFile(file, again.data(), again.size());
    TCategoryManagerTestAccess::Reload(*m);
    if (TCategoryManagerTestAccess::ReDownloads(*m) != read) __builtin_trap();
    std::filesystem::remove(file);
}

std::string ReadAll(const std::string& APath) {
    std::string s;
    if (FILE* f = std::fopen(APath.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

void CutTurn(const uint8_t* AData, size_t ASize) {
    static const std::string dir = Dir("turn");
    static std::unique_ptr<TCategoryManager> m = Open(dir, false);
    static const std::string tree = ReadAll(dir + "CMPersistent.dat");
    static const std::string outside = fuzzscratch::Dir() + "/outside";
    const std::string list = m->MIListFileName("L");
    // The tree whole, a list and an odd name, each at a temporary's name a
    // note may give; the note last.
    fuzzscratch::WriteFile(dir + "CMPersistent.dat.tmp1_1", tree.data(), tree.size());
    fuzzscratch::WriteFile(dir + list + ".tmp2_1", "cpf", 3);
    fuzzscratch::WriteFile(dir + list + ".new", "cpf", 3);
    fuzzscratch::WriteFile(outside, "x", 1);
    fuzzscratch::WriteFile(dir + TCMFileBatch::kCommitNote, AData, ASize);
    TCategoryManagerTestAccess::Reload(*m);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == TCMFileBatch::kCommitNote || name.find(".tmp") != std::string::npos ||
            name.find(".new") != std::string::npos)
            __builtin_trap();
    }
    if (ReadAll(outside) != "x") __builtin_trap();
    // The tree is the old one or its whole temporary: it reads.
    if (std::filesystem::exists(dir + "CMPersistent.dat") && !m->LoadedFromFile) __builtin_trap();
    std::filesystem::remove(dir + list);
    fuzzscratch::WriteFile(dir + "CMPersistent.dat", tree.data(), tree.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize < 1) return 0;
    if (AData[0] & 1)
        Tree(AData + 1, ASize - 1);
    else if (AData[0] & 4)
        ReDownloads(AData + 1, ASize - 1);
    else if (AData[0] & 8)
        CutTurn(AData + 1, ASize - 1);
    else
        List(AData + 1, ASize - 1, (AData[0] & 2) != 0);
    return 0;
}
