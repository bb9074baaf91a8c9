// The navigation's hot paths: inserting, finding and deleting nodes of the
// global user tree (every browsed category and song), and dispatching a
// Siftery event to the contexts of its task.
//
//   bench_navigation [nodes]   (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/navigation/TNotifyTreeView.h"
#include "quaverly/platform/TPrompter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean nanoseconds for each of ACount operations since AStart.
double NsPer(Clock::time_point AStart, size_t ACount) {
    return std::chrono::duration<double, std::nano>(Clock::now() - AStart).count() / static_cast<double>(ACount);
}

class TQuiet : public TPrompter {
public:
    int32_t MessageBox(const std::string&, const std::string&, uint32_t) override { return IDOK; }
};

// The handler only adds one, so the time measured is nearly all dispatch.
class TCounting : public TGUISGTaskContext {
public:
    using TGUISGTaskContext::TGUISGTaskContext;
    void OnNodeCreated(const siftery::stEventOutput_t&) override { ++Count; }
    long Count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const size_t nNodes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    // Counts the category itself: 100000 nodes make 2000 categories with 49 songs each.
    const size_t nPerCategory = 50;
    std::vector<std::string> keys;
    // Reserved up front so that no reallocation of this list falls into the timed insertion.
    keys.reserve(nNodes);
    {
        TNotifyTreeView tree;
        auto* root = new TNotifyTreeNode("Root", "Root");
        tree.AddNode(nullptr, root);
        TNotifyTreeNode* category = nullptr;
        // The add time includes allocating each node, building its key text and copying the key
        // into the list.
        auto t0 = Clock::now();
        for (size_t i = 0; i < nNodes; ++i) {
            // True for i = 0, so category is set before the first song uses it.
            if (i % nPerCategory == 0) {
                category = new TNotifyTreeNode("Root%%Category" + std::to_string(i), "Category");
                tree.AddNode(root, category);
                keys.push_back(category->Key());
            } else {
                // A song's key extends its category's, as in "Root%%Category50%%Song51" for i =
                // 51; the running number keeps keys unique.
                auto* song = new TNotifyTreeNode(category->Key() + "%%Song" + std::to_string(i), "Song");
                tree.AddNode(category, song);
                keys.push_back(song->Key());
            }
        }
        const double fAdd = NsPer(t0, nNodes);
        t0 = Clock::now();
        size_t nFound = 0;
        // Five passes over keys that all exist, so nFound should be five times the node count.
        // Printing it also keeps the lookups from being optimised away.
        for (int pass = 0; pass < 5; ++pass)
            for (const std::string& key : keys) nFound += tree.FindNode(key) != nullptr;
        const double fFind = NsPer(t0, 5 * keys.size());
        t0 = Clock::now();
        // Deleting the root takes the whole subtree with it, hence nNodes + 1 below. The node
        // pointers are dead afterwards; the list holds copies of the keys.
        tree.DeleteNodeByKey("Root");
        const double fDelete = NsPer(t0, nNodes + 1);
        std::printf("tree of %zu nodes (%zu per category): add %.0f ns, find %.0f ns (%zu found), delete %.0f ns a node\n",
                    nNodes, nPerCategory, fAdd, fFind, nFound, fDelete);
    }
    {
        TSifteryLib lib;
        TQuiet prompter;
        TGUISGTaskManager manager(lib, prompter, "/nonexistent", "*.*", 0);
        manager.CreateKestrumSearchTask();
        TGUISGTask* task = manager.FindTask(1, 1);
        // Declared after the manager, so the contexts are destroyed before it and its task.
        std::vector<std::unique_ptr<TCounting>> contexts;
        for (int i = 0; i < 3; ++i) contexts.push_back(std::make_unique<TCounting>(task));
        siftery::stEventOutput_t ev{};
        ev.EventType = siftery::ET_RUNTIME_NODE_CREATED;
        // The same number as in FindTask(1, 1), so the event goes to the task the contexts were
        // made for.
        ev.uiGUITaskID = 1;
        const size_t nEvents = 1000000;
        auto t0 = Clock::now();
        for (size_t i = 0; i < nEvents; ++i) manager.ProcessSGEvent(ev);
        // The time is for one event across all three contexts, not for one call; the count shown
        // is the first context's alone, one million if every event reached it.
        std::printf("event dispatch to 3 contexts: %.0f ns an event (%ld calls)\n", NsPer(t0, nEvents),
                    contexts[0]->Count);
    }
    return 0;
}
