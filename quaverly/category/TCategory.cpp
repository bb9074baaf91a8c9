/*
 * Keeps one category's songs and children and sorts songs down through the tree. Songs live twice,
 * in an ordered list and in a hash set of keys, and the methods that add or drop songs update both
 * before telling the manager. FileMI is the main path: the accept rule gates the song, dynamic
 * rules may have children created, template children are offered the song recursively, and last
 * the category may keep it itself. To avoid asking each child, children are indexed by the operand
 * their accept rule compares with their name, and that index must follow changes of children and
 * rules. Reordering changes only the list and then has it saved.
 */
#include "quaverly/category/TCategory.h"

#include <algorithm>
#include <cstring>

#include "quaverly/category/CategoryFiles.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/navigation/TPYFastSearchManager.h"

namespace {

// A song's "CreateTime", 14 digits of year, month, day, hour, minute and second.
bool TimeStampTime(const std::string& AText, TDateTime& ATime) {
    // Only the length is checked here; the conversion below decides whether the characters form a
    // time. "20240131235959" becomes "2024-01-31 23:59:59".
    if (AText.size() != 14) return false;
    const std::string s = AText.substr(0, 4) + "-" + AText.substr(4, 2) + "-" + AText.substr(6, 2) + " " +
                          AText.substr(8, 2) + ":" + AText.substr(10, 2) + ":" + AText.substr(12, 2);
    return CMTextToTime(s, ATime);
}

}  // namespace

size_t TCMKeyHash::operator()(const TMIKey& AKey) const {
    // The key is a digest: any eight of its bytes spread well.
    uint64_t n = 0;
    std::memcpy(&n, AKey.data(), sizeof n);
    return static_cast<size_t>(n);
}

// Path is declared, and so initialised, before Name, IsRoot and Parent, which is why it is built
// from the parameters. A child "B" of root "A" gets the path "A/B" and depth 1.
TCategory::TCategory(TCategoryManager* AManager, TCategory* AParent, const std::string& AName, bool AIsRoot)
    : Path(AIsRoot || AParent == nullptr ? AName : AParent->Path + "/" + AName),
      Name(AName),
      IsRoot(AIsRoot),
      AcceptRule(std::make_unique<TCMRule>(this)),
      Parent(AParent),
      Manager(AManager),
      Depth(AIsRoot || AParent == nullptr ? 0 : AParent->Depth + 1) {
    // The index entry is made of the name and this pointer, and the destructor removes it with the
    // same pair, so Name must stay unchanged for the category's lifetime.
    if (Manager->SearchIndex != nullptr) Manager->SearchIndex->AddSearchItem(Name, kPYLibraryCategory, this);
}

TCategory::~TCategory() {
    // The children's destructors also reach into the manager's search index, so the manager must
    // still exist when a tree is freed.
    Children.clear();
    if (Manager->SearchIndex != nullptr) Manager->SearchIndex->RemoveSearchItem(Name, kPYLibraryCategory, this);
}

ptrdiff_t TCategory::PositionOf(const TMIKey& AKey) const {
    // The hash set answers for an absent key, which spares the walk over the list.
    if (!HasMI(AKey)) return -1;
    // A walk over a list of tens of thousands for each song removed: the
    // digests' first eight bytes tell nearly every other song apart.
    uint64_t head = 0;
    std::memcpy(&head, AKey.data(), sizeof head);
    const auto it = std::find_if(MIItems.begin(), MIItems.end(), [&](const TCMMIItem& AItem) {
        uint64_t n = 0;
        std::memcpy(&n, AItem.Key.data(), sizeof n);
        return n == head && AItem.Key == AKey;
    });
    return it == MIItems.end() ? -1 : it - MIItems.begin();
}

bool TCategory::AddMI(const TMIKey& AKey, TDateTime ATime) {
    // The insertion doubles as the duplicate test: a key already present keeps its place and its
    // time, and nothing is announced.
    if (!m_Keys.insert(AKey).second) return false;
    MIItems.push_back({AKey, ATime});
    Manager->NotifyMIAdded(Path, AKey);
    return true;
}

void TCategory::RemoveMI(const TMIKey& AKey) {
    // A copy: the caller's key may be the item's own.
    const TMIKey key = AKey;
    const ptrdiff_t n = PositionOf(key);
    if (n < 0) return;
    MIItems.erase(MIItems.begin() + n);
    m_Keys.erase(key);
    Manager->NotifyMIRemoved(Path, key);
}

size_t TCategory::RemoveMIIf(const std::function<bool(const TCMMIItem&)>& AGoes) {
    std::vector<TMIKey> gone;
    auto kept = MIItems.begin();
    for (auto it = MIItems.begin(); it != MIItems.end(); ++it) {
        if (AGoes(*it)) {
            gone.push_back(it->Key);
            continue;
        }
        // Kept items close up over the gaps in place. With A B C D and B going, C moves to slot 1
        // and D to slot 2, and the tail from slot 3 is cut off. The test skips copying an item
        // onto itself while nothing has gone yet.
        if (kept != it) *kept = *it;
        ++kept;
    }
    // The list is cut before the first announcement, so a listener no longer finds the picked
    // songs in it.
    MIItems.erase(kept, MIItems.end());
    for (const TMIKey& key : gone) {
        m_Keys.erase(key);
        Manager->NotifyMIRemoved(Path, key);
    }
    return gone.size();
}

int32_t TCategory::IndexOfMI(const TMIKey& AKey) const {
    return static_cast<int32_t>(PositionOf(AKey) + 1);
}

TCategory* TCategory::FindChildByName(const std::string& AName) const {
    auto it = m_ChildrenByName.find(AName);
    return it == m_ChildrenByName.end() ? nullptr : it->second;
}

bool TCategory::AddChild(std::unique_ptr<TCategory>& AChild) {
    // Siblings' paths differ exactly when their names do.
    if (!AChild || FindChildByName(AChild->Name) != nullptr) return false;
    TCategory* p = AChild.get();
    // Numbers are not reused after a removal, so sorting by them gives the order in which the
    // children were added.
    p->m_nOrder = m_nNextChildOrder++;
    m_ChildrenByName.emplace(p->Name, p);
    ClassifyChild(p, true);
    Children.push_back(std::move(AChild));
    return true;
}

void TCategory::RemoveChild(TCategory* AChild) {
    auto it = std::find_if(Children.begin(), Children.end(),
                           [&](const std::unique_ptr<TCategory>& p) { return p.get() == AChild; });
    if (it == Children.end()) return;
    // Both index removals read the child's rule and name, so they must come before the erase,
    // which frees it.
    ClassifyChild(AChild, false);
    m_ChildrenByName.erase(AChild->Name);
    Children.erase(it);
}

void TCategory::ClassifyChild(TCategory* AChild, bool AAdd) {
    // The flag and the accept rule are read afresh on removal as well, so neither may change while
    // the child is listed unless it is taken out before and put back after.
    if (!AChild->FromTemplate) return;
    if (const std::string* pOperand = AChild->AcceptRule->NameEqualityOperand()) {
        if (AAdd) {
            TNameGroup& group = m_NameOperands[*pOperand];
            // Children with the same operand text share one parsed operand. The count keeps the
            // group until its last child leaves.
            if (group.Count++ == 0) group.Operand = ParseCMOperand(*pOperand);
        } else if (auto it = m_NameOperands.find(*pOperand); it != m_NameOperands.end() && --it->second.Count == 0) {
            m_NameOperands.erase(it);
        }
    } else if (AAdd) {
        m_OfferedChildren.push_back(AChild);
    } else {
        m_OfferedChildren.erase(std::remove(m_OfferedChildren.begin(), m_OfferedChildren.end(), AChild),
                                m_OfferedChildren.end());
    }
}

void TCategory::SetAcceptRule(const std::string& AText) {
    // A category still being set up is not yet found under its parent, and AddChild will classify
    // it later. Comparing with this also rules out a sibling that already holds the name.
    const bool bListed = Parent != nullptr && Parent->FindChildByName(Name) == this;
    if (bListed) Parent->ClassifyChild(this, false);
    AcceptRule = std::make_unique<TCMRule>(this);
    AcceptRule->SetText(AText, "");
    if (bListed) Parent->ClassifyChild(this, true);
}

void TCategory::AddDynamicRule(const std::string& ARuleText, const std::string& ATemplateSection) {
    auto pRule = std::make_unique<TCMRule>(this);
    pRule->SetText(ARuleText, ATemplateSection);
    DynamicRules.push_back(std::move(pRule));
}

TCMValue TCategory::ResolveOperand(const TCMOperand& AOperand, const TMIKey& AKey) const {
    // The song is looked up only for operands that read it; fixed values and the category's name
    // do without.
    return ResolveCMOperand(AOperand, Name, AOperand.Kind == TCMOperand::kSongValue ? Manager->ItemOf(AKey) : nullptr);
}

bool TCategory::FileMI(const TMIKey& AKey) {
    TMetaInfo* pItem = Manager->ItemOf(AKey);
    if (pItem == nullptr) return false;
    if (!AcceptRule->Evaluate(AKey)) return false;
    bool bResult = false;

    // Runs before the children are collected, so that a child added here can be offered the same
    // song below.
    for (const auto& pRule : DynamicRules) {
        const TCategoryRecord* pTemplate = Manager->Templates->FindRecord(pRule->ChildTemplate);
        if (pTemplate == nullptr) continue;
        const std::string sName = CutGbkText(CMValueToText(ResolveOperand(Manager->NodeNameOperand(pTemplate), AKey)),
                                             TCategoryManager::kMaxNameBytes);
        // An operand without a usable value gives an empty name, and no category is made for it.
        if (sName.empty() || !pRule->Evaluate(AKey)) continue;
        const TCategory* pExisting = FindChildByName(sName);
        if (pExisting != nullptr && pExisting->FromTemplate) continue;
        Manager->CreateCategoryFromTemplate(this, pRule->ChildTemplate, sName);
    }

    // A copy, because the children found by name are appended for this song only and must not stay
    // in the member list.
    std::vector<TCategory*> offered = m_OfferedChildren;
    if (!m_NameOperands.empty()) {
        for (const auto& group : m_NameOperands) {
            const std::string& sOperand = group.first;
            // Resolved once for the group, however many children share the operand.
            const TCMValue value = ResolveOperand(group.second.Operand, AKey);
            auto IsInGroup = [&](const TCategory* c) {
                const std::string* p = c->FromTemplate ? c->AcceptRule->NameEqualityOperand() : nullptr;
                return p != nullptr && *p == sOperand;
            };
            // A text value can only match the child of that name, so one lookup replaces asking
            // the whole group. For other values the names are converted for the comparison, so
            // spelling cannot pick the child and each one's accept rule decides.
            if (value.Valid && value.Kind == TCMValue::kText) {
                TCategory* c = FindChildByName(value.Str);
                // The child of that name may have another kind of rule; without the group test it
                // could be offered the song twice.
                if (c != nullptr && IsInGroup(c)) offered.push_back(c);
            } else {
                for (const auto& c : Children)
                    if (IsInGroup(c.get())) offered.push_back(c.get());
            }
        }
        // The groups were appended in the order of their operand texts. Sorting restores the order
        // of adding, which decides who gets the song when only the first taker may have it.
        std::sort(offered.begin(), offered.end(),
                  [](const TCategory* a, const TCategory* b) { return a->m_nOrder < b->m_nOrder; });
    }
    for (TCategory* pChild : offered) {
        if (!pChild->FileMI(AKey)) continue;
        bResult = true;
        if (DispatchToFirstChildOnly) break;
    }

    // Independent of the children: a song that one of them took is kept here too when both flags
    // are set.
    if (CanOwnMI && KeptMIAfterDispatch) {
        // Looked up again: a subscriber may have let the song go meanwhile.
        pItem = Manager->ItemOf(AKey);
        TDateTime time = 0;
        if (pItem == nullptr || !TimeStampTime(pItem->GetPropValue("CreateTime"), time)) time = Manager->Now();
        AddMI(AKey, time);
        bResult = true;
        if (SpecialProperty == "KeepRecent50") ApplyKeepRecent50();
    }
    return bResult;
}

void TCategory::ApplyKeepRecent50() {
    while (MIItems.size() > 50) {
        size_t nOldest = 0;
        for (size_t i = 1; i < MIItems.size(); ++i)
            if (MIItems[i].AddedTime < MIItems[nOldest].AddedTime) nOldest = i;
        RemoveMI(MIItems[nOldest].Key);
    }
}

bool TCategory::MoveMIUp(const TMIKey& AKey) {
    const ptrdiff_t n = PositionOf(AKey);
    // Covers both an absent key (-1) and a song already at the top.
    if (n <= 0) return false;
    std::swap(MIItems[static_cast<size_t>(n)], MIItems[static_cast<size_t>(n - 1)]);
    Manager->SaveMIList(Path);
    return true;
}

bool TCategory::MoveMIDown(const TMIKey& AKey) {
    const ptrdiff_t n = PositionOf(AKey);
    if (n < 0 || static_cast<size_t>(n) + 1 >= MIItems.size()) return false;
    std::swap(MIItems[static_cast<size_t>(n)], MIItems[static_cast<size_t>(n + 1)]);
    Manager->SaveMIList(Path);
    return true;
}

bool TCategory::MoveMIToIndex(const TMIKey& AKey, int32_t AIndex) {
    const ptrdiff_t i = PositionOf(AKey);
    // With i = 4 and AIndex = 1 the song lands in slot 1 and the former slots 1 to 3 become 2 to
    // 4. Erasing first is harmless, since AIndex lies below i.
    if (AIndex < 0 || i <= 0 || i <= AIndex) return false;
    const TCMMIItem item = MIItems[static_cast<size_t>(i)];
    MIItems.erase(MIItems.begin() + i);
    MIItems.insert(MIItems.begin() + AIndex, item);
    Manager->SaveMIList(Path);
    return true;
}

bool TCategory::MoveMIToEnd(const TMIKey& AKey, int32_t AAbove) {
    const ptrdiff_t i = PositionOf(AKey);
    const ptrdiff_t nCount = static_cast<ptrdiff_t>(MIItems.size());
    // Also refuses a song already at or below the wanted place. With 10 songs, AAbove = 2 and i =
    // 3, the copy goes in before slot 8, and erasing slot 3 leaves it in slot 7 with two songs
    // after it.
    if (AAbove < 0 || i < 0 || i >= nCount - AAbove - 1) return false;
    const TCMMIItem item = MIItems[static_cast<size_t>(i)];
    MIItems.insert(MIItems.begin() + (nCount - AAbove), item);
    MIItems.erase(MIItems.begin() + i);
    Manager->SaveMIList(Path);
    return true;
}

bool TCategory::MoveMIs(const std::string& ATargetKeyText, const std::vector<std::string>& AKeyTexts) {
    if (ATargetKeyText.size() != 40) return false;
    TMIKey target{};
    HexStrToMIKey(ATargetKeyText, target);
    std::vector<size_t> moved;
    for (const std::string& s : AKeyTexts) {
        if (s.size() != 40) continue;
        TMIKey key{};
        HexStrToMIKey(s, key);
        if (key == target) return false;
        const ptrdiff_t n = PositionOf(key);
        // Keys not in this category and repeated keys are skipped, so each song is moved once.
        if (n >= 0 && std::find(moved.begin(), moved.end(), static_cast<size_t>(n)) == moved.end())
            moved.push_back(static_cast<size_t>(n));
    }
    const ptrdiff_t nTarget = PositionOf(target);
    if (moved.empty() || nTarget < 0) return false;
    // The moved songs keep their order in the list, whatever the order of the key texts.
    std::sort(moved.begin(), moved.end());
    const size_t t = static_cast<size_t>(nTarget);
    // A target lying between the moved songs gives no clear direction, so nothing is moved.
    if (t > moved.front() && t < moved.back()) return false;
    std::vector<TCMMIItem> items;
    for (size_t n : moved) items.push_back(MIItems[n]);
    // From the back, so that the positions still to be erased stay valid.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        MIItems.erase(MIItems.begin() + static_cast<ptrdiff_t>(*it));
    // The target's place once the moved songs are out.
    const ptrdiff_t nAt = PositionOf(target);
    // Dragged upwards, the songs go before the target; downwards, after it. In A B C D E, moving D
    // and E to B gives A D E B C, and moving B and C to E gives A D E B C as well.
    const ptrdiff_t nInsert = t < moved.front() ? nAt : nAt + 1;
    MIItems.insert(MIItems.begin() + nInsert, items.begin(), items.end());
    Manager->SaveMIList(Path);
    return true;
}

void TCategory::GetContents(std::vector<TCategory*>& AChildren, std::vector<TMetaInfo*>& AItems) const {
    AChildren.clear();
    AItems.clear();
    for (const auto& c : Children) AChildren.push_back(c.get());
    // One entry for each song, null included, so positions in AItems match those in MIItems.
    for (const TCMMIItem& item : MIItems)
        AItems.push_back(Manager->MetaInfoManager != nullptr ? Manager->MetaInfoManager->GetMetaInfoByMIKey(item.Key)
                                                               : nullptr);
}
