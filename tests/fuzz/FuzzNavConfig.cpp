// The navigation configuration after its line decoding: any bytes as INI
// text, read into the global user tree of a browser manager without an
// offline cache or a view. Whether it loads or fails, the tree is the
// reader's: every category's key its parent's key, "%%" and its caption,
// every song's its category's key, "%%", the song and the singer; no category
// deeper than the depth limit; no more nodes than the budget (the node that
// crossed it aside). Sections may name themselves, each other and any number
// of sections at every level.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TEncodedMemIniFile.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TUserBrowser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once: the manager's tables are large; clearing them is what a
    // fresh manager amounts to.
    static TBrowserManager* const manager = new TBrowserManager();
    static TUserBrowser* const browser = new TUserBrowser(manager);
    TNotifyTreeView& tree = manager->GlobalUserTree();
    if (tree.Root() != nullptr) tree.Clear();
    manager->ParserToGuideMap().Clear();
    manager->ParserToGuideLink().clear();
    manager->SetSearchParent(nullptr);

    TEncodedMemIniFile ini = TEncodedMemIniFile::FromDecodedText(
        std::string_view(reinterpret_cast<const char*>(data), size), "navigate_quaverly.dat");
    browser->LoadTree(ini, "navigate_quaverly.dat");

    int32_t nNodes = 0;
    std::vector<std::pair<TNotifyTreeNode*, int32_t>> pending;
    if (tree.Root() != nullptr) pending.emplace_back(tree.Root(), 0);
    while (!pending.empty()) {
        const auto [node, nDepth] = pending.back();
        pending.pop_back();
        ++nNodes;
        const TNotifyTreeNode* parent = node->Parent();
        const std::string sParentKey = parent != nullptr ? parent->Key() : std::string();
        if (auto* song = dynamic_cast<TMusicMetaInfoNode*>(node)) {
            const TMusicNodeInfo* m = song->MusicInfo();
            if (parent == nullptr || node->ChildCount() != 0 ||
                node->Key() != sParentKey + "%%" + m->SongName + "%%" + m->SingerName)
                __builtin_trap();
        } else {
            if (dynamic_cast<TGlobalGuideNode*>(node) == nullptr) __builtin_trap();
            if (nDepth > TUserBrowser::kMaxDepth) __builtin_trap();
            if (node->Key() != sParentKey + "%%" + node->Caption()) __builtin_trap();
        }
        for (int32_t i = 0; i < node->ChildCount(); ++i)
            pending.emplace_back(node->Child(i), nDepth + 1);
    }
    if (nNodes > TUserBrowser::kMaxNodes + 1) __builtin_trap();
    return 0;
}
