/*
 * Turns the template file into a forest of records, one record for each reference met on a walk
 * from the roots. The constructor starts the walk; ReadTemplate makes a record, drops references
 * that lead back into the path being read, files the record in the lookup table and descends into
 * its children. Parsed keeps each section's keys as they were first read, so repeated references
 * cost no further file access. The counter m_nRecords is shared by the whole walk and bounds its
 * size, while m_ReadingPath holds the sections open at the moment.
 */
#include "quaverly/category/TCategoryAutoCfg.h"

#include <algorithm>
#include <set>

#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TIniFile.h"

namespace {

const int32_t kError = 1;

// Flags compare as texts with case: only the exact word changes the default.
bool FlagSetBy(const TIniFile& AFile, const std::string& ASection, const char* AKey) {
    // A missing key reads as the empty text, so the flag is false. "true" or "1" leaves it false
    // as well.
    return AFile.ReadString(ASection, AKey, "") == "True";
}

bool FlagClearedBy(const TIniFile& AFile, const std::string& ASection, const char* AKey) {
    // The mirror of FlagSetBy: a missing key reads as the empty text, which is not "False", so the
    // flag stays true.
    return AFile.ReadString(ASection, AKey, "") != "False";
}

}  // namespace

TCategoryAutoCfg::TCategoryAutoCfg(std::string AFileName) : FileName(std::move(AFileName)) {
    if (!kitholm::FileExists(FileName)) return;
    TIniFile file(FileName);
    Version = file.ReadString("System", "Version", "2.0");
    const int32_t nRoots = file.ReadInteger("System", "RootNodeCount", 0);
    // ReadTemplate raises m_nRecords for a root and for everything below it, so one large root can
    // end this loop before the later roots are read.
    for (int32_t i = 0; i < nRoots && m_nRecords < kMaxRecords; ++i)
        ReadTemplate(file, file.ReadString("System", "RootNode" + std::to_string(i), ""), true);
}

TCategoryAutoCfg::~TCategoryAutoCfg() = default;

TCategoryRecord* TCategoryAutoCfg::FindRecord(const std::string& ASection) const {
    return static_cast<TCategoryRecord*>(RecordsBySection.ValueOf(ASection));
}

const TCategoryRecord& TCategoryAutoCfg::Parsed(const TIniFile& AFile, const std::string& ASection) {
    // The map keeps its elements in place as it grows, so the reference returned stays valid while
    // later sections are added.
    auto it = m_Parsed.find(ASection);
    if (it != m_Parsed.end()) return it->second;
    TCategoryRecord& r = m_Parsed[ASection];
    r.NodeName = AFile.ReadString(ASection, "NodeName", "");
    r.CanOwnMI = FlagSetBy(AFile, ASection, "CanOwnMI");
    r.CanOwnChildCategory = FlagSetBy(AFile, ASection, "CanOwnChildCategory");
    r.KeptMIAfterDispatch = FlagSetBy(AFile, ASection, "KeptMIAfterDispatch");
    r.RemoveIfEmpty = FlagSetBy(AFile, ASection, "RemoveIfEmpty");
    r.DeleteMIInstance = FlagSetBy(AFile, ASection, "DeleteMIInstance");
    r.CanCreateChildCategoryManually = FlagSetBy(AFile, ASection, "CanCreateChildCategoryManually");
    r.CanBeDeletedManually = FlagSetBy(AFile, ASection, "CanBeDeletedManually");
    r.CanPlay = FlagClearedBy(AFile, ASection, "CanPlay");
    r.AutoExpand = FlagClearedBy(AFile, ASection, "AutoExpand");
    r.SpecialProperty = AFile.ReadString(ASection, "SpecialProperty", "");
    r.AutoNodeAcceptMIRule = AFile.ReadString(ASection, "AutoNodeAcceptMIRule", "");
    // No section may name more children than records are ever read. A child
    // named again would only make a category its parent already has (a count
    // beyond the keys names the empty section again and again): each is kept
    // once, so a record holds no more references than its section has keys.
    const int32_t nStatic = std::min(AFile.ReadInteger(ASection, "StaticChildCount", 0), kMaxRecords);
    std::set<std::string> seen;
    for (int32_t i = 0; i < nStatic; ++i) {
        std::string sChild = AFile.ReadString(ASection, "StaticChild" + std::to_string(i), "");
        if (seen.insert(sChild).second) r.StaticChildren.push_back(std::move(sChild));
    }
    const int32_t nDynamic = std::min(AFile.ReadInteger(ASection, "DynamicCreateChildRuleCount", 0), kMaxRecords);
    seen.clear();
    for (int32_t i = 0; i < nDynamic; ++i) {
        const std::string sValue = AFile.ReadString(ASection, "DynamicCreateChildRule" + std::to_string(i), "");
        // Only the first comma divides: "A,B,C" gives the template "A" and the rule "B,C". Without
        // a comma both parts are empty.
        const size_t nComma = sValue.find(',');
        // All values without a comma give the same empty pair, as does the value "," itself, so
        // they share the one key "," and are kept once.
        if (!seen.insert(nComma == std::string::npos ? std::string(",") : sValue).second) continue;
        r.DynamicChildTemplates.push_back(nComma == std::string::npos ? std::string() : sValue.substr(0, nComma));
        r.DynamicChildRules.push_back(nComma == std::string::npos ? std::string() : sValue.substr(nComma + 1));
    }
    return r;
}

void TCategoryAutoCfg::ReadTemplate(const TIniFile& AFile, const std::string& ASection, bool ARoot) {
    if (m_nRecords >= kMaxRecords) {
        // The count moves one past kMaxRecords here and then stays there: the line is logged once,
        // and the loops below see a count above the limit and stop descending.
        if (m_nRecords++ == kMaxRecords)
            WriteLogFmt(kError, "(GUI) Category templates of %s stop at %d records <TCategoryAutoCfg.ReadTemplate>",
                        FileName.c_str(), kMaxRecords);
        return;
    }
    ++m_nRecords;
    // A section referred to again is read from the file once.
    auto pRecord = std::make_unique<TCategoryRecord>(Parsed(AFile, ASection));
    TCategoryRecord& r = *pRecord;

    // Pushed before the references are checked, so a section that names itself is found on the
    // path too. The early return above comes before this push, which keeps push and pop paired.
    m_ReadingPath.push_back(ASection);
    auto IsCycle = [&](const std::string& ARef, const char* AKind) {
        if (std::find(m_ReadingPath.begin(), m_ReadingPath.end(), ARef) == m_ReadingPath.end()) return false;
        WriteLogFmt(kError,
                    "(GUI) Category template [%s] refers to [%s] as %s, which contains it: reference ignored "
                    "<TCategoryAutoCfg.ReadTemplate>",
                    ASection.c_str(), ARef.c_str(), AKind);
        return true;
    };
    r.StaticChildren.erase(std::remove_if(r.StaticChildren.begin(), r.StaticChildren.end(),
                                          [&](const std::string& s) { return IsCycle(s, "a static child"); }),
                           r.StaticChildren.end());
    // Walked from the end so that an erase does not shift the entries still to be checked. Both
    // lists lose the same index, since a rule finds its template by position.
    for (size_t i = r.DynamicChildTemplates.size(); i-- > 0;) {
        const std::string& s = r.DynamicChildTemplates[i];
        // An empty template name is kept with its rule; it names no section that could be on the
        // path.
        if (s.empty() || !IsCycle(s, "a dynamic child")) continue;
        r.DynamicChildTemplates.erase(r.DynamicChildTemplates.begin() + static_cast<ptrdiff_t>(i));
        r.DynamicChildRules.erase(r.DynamicChildRules.begin() + static_cast<ptrdiff_t>(i));
    }

    // The table holds a plain pointer and the vectors below own the record. Moving the unique_ptr
    // leaves the record where it is, so both this pointer and r stay good through the recursion.
    RecordsBySection.Add(ASection, pRecord.get());
    (ARoot ? RootRecords : OtherRecords).push_back(std::move(pRecord));
    for (const std::string& s : r.StaticChildren) {
        if (m_nRecords > kMaxRecords) break;
        ReadTemplate(AFile, s, false);
    }
    // Several rules may name one template. It is read once for this record, though another record
    // that names it gets its own.
    std::set<std::string> read;
    for (const std::string& s : r.DynamicChildTemplates) {
        if (m_nRecords > kMaxRecords) break;
        if (read.insert(s).second) ReadTemplate(AFile, s, false);
    }
    m_ReadingPath.pop_back();
}
