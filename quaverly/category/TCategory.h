#pragma once
// One category of the library's tree: its songs (by key, in display order),
// its flags and rules, and its children. Categories are made, filed into and
// freed by the category manager, which hears of every change through the
// category's calls to it. User-interface thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quaverly/category/TCMRule.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TCategoryManager;
class TMetaInfo;

struct TCMMIItem {
    TMIKey Key{};
    // When the song entered the category.
    TDateTime AddedTime = 0;
};

struct TCMKeyHash {
    size_t operator()(const TMIKey& AKey) const;
};

class TCategory {
public:
    // The path is the name for a root, else the parent's path, "/" and the
    // name. The category is not yet in the tree or in any index.
    TCategory(TCategoryManager* AManager, TCategory* AParent, const std::string& AName, bool AIsRoot);
    // Frees the children. The manager takes the songs and children out first
    // (announcing each), so nothing is announced here.
    virtual ~TCategory();
    TCategory(const TCategory&) = delete;
    TCategory& operator=(const TCategory&) = delete;

    // False when the key is already there; else appends it and announces it.
    bool AddMI(const TMIKey& AKey, TDateTime ATime);
    // Removes the key's item (nothing when absent) and announces it.
    void RemoveMI(const TMIKey& AKey);
    // Removes every item AGoes picks, in one pass that keeps the others in
    // their order, and announces each in the list's order; answers how many.
    size_t RemoveMIIf(const std::function<bool(const TCMMIItem&)>& AGoes);
    bool HasMI(const TMIKey& AKey) const { return m_Keys.count(AKey) != 0; }
    // 1-based position of the key, 0 when absent.
    int32_t IndexOfMI(const TMIKey& AKey) const;
    // Takes ownership. False (the caller keeps the child) when a child of the
    // same path exists.
    bool AddChild(std::unique_ptr<TCategory>& AChild);
    // Removes and frees the child when it is one of ours.
    void RemoveChild(TCategory* AChild);
    TCategory* FindChildByName(const std::string& AName) const;
    void SetAcceptRule(const std::string& AText);
    void AddDynamicRule(const std::string& ARuleText, const std::string& ATemplateSection);
    bool IsEmpty() const { return MIItems.empty() && Children.empty(); }
    // Files the song into this category and below; true when it ended up here
    // or below.
    bool FileMI(const TMIKey& AKey);
    // The typed value of a rule's operand for the song.
    virtual TCMValue ResolveOperand(const TCMOperand& AOperand, const TMIKey& AKey) const;
    TCMValue ResolveOperand(const std::string& AOperand, const TMIKey& AKey) const {
        return ResolveOperand(ParseCMOperand(AOperand), AKey);
    }

    // Reordering for the library view: no announcement; the order is written
    // with the next save of the list.
    bool MoveMIUp(const TMIKey& AKey);
    bool MoveMIDown(const TMIKey& AKey);
    // Only upwards: from position i (0-based) to AIndex when i > 0 and i > AIndex.
    bool MoveMIToIndex(const TMIKey& AKey, int32_t AIndex);
    // Only downwards: to AAbove places above the end.
    bool MoveMIToEnd(const TMIKey& AKey, int32_t AAbove);
    // Moves the songs of the listed key texts next to the target's song (a
    // drag in the list); true when songs moved.
    bool MoveMIs(const std::string& ATargetKeyText, const std::vector<std::string>& AKeyTexts);
    // The children, and the songs' items from the store (null for a song the
    // store no longer holds).
    void GetContents(std::vector<TCategory*>& AChildren, std::vector<TMetaInfo*>& AItems) const;

    std::string Path;
    std::string Name;
    bool IsRoot;
    bool FromTemplate = false;
    std::unique_ptr<TCMRule> AcceptRule;
    std::string SpecialProperty;
    bool CanOwnMI = false;
    std::deque<TCMMIItem> MIItems;
    int32_t Tag = 100;
    bool CanOwnChildCategory = false;
    std::vector<std::unique_ptr<TCMRule>> DynamicRules;
    std::vector<std::unique_ptr<TCategory>> Children;
    bool DispatchToFirstChildOnly = false;
    bool KeptMIAfterDispatch = false;
    bool RemoveIfEmpty = false;
    bool DeleteMIInstance = false;
    bool CanCreateChildCategoryManually = false;
    bool CanBeDeletedManually = false;
    bool CanPlay = true;
    bool AutoExpand = true;
    TCategory* Parent;
    TCategoryManager* Manager;
    // Ancestors above this category: 0 for a root.
    const int32_t Depth;

private:
    friend class TCategoryManager;
    ptrdiff_t PositionOf(const TMIKey& AKey) const;
    void ClassifyChild(TCategory* AChild, bool AAdd);
    void ApplyKeepRecent50();

    std::unordered_set<TMIKey, TCMKeyHash> m_Keys;
    std::unordered_map<std::string, TCategory*> m_ChildrenByName;
    // Filing offers a song to every child made from a template. Children
    // whose accept rule is "X=$P[NodeName]" can only take it under the name
    // X gives, so those are found by name; the others are offered in order.
    struct TNameGroup {
        int32_t Count = 0;
        TCMOperand Operand;
    };
    std::map<std::string, TNameGroup> m_NameOperands;
    std::vector<TCategory*> m_OfferedChildren;
    uint64_t m_nOrder = 0;
    uint64_t m_nNextChildOrder = 0;
};
