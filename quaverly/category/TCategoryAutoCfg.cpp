#include "quaverly/category/TCategoryAutoCfg.h"

#include <algorithm>

#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TIniFile.h"

namespace {

const int32_t kError = 1;

// Flags compare as texts with case: only the exact word changes the default.
bool FlagSetBy(const TIniFile& AFile, const std::string& ASection, const char* AKey) {
    return AFile.ReadString(ASection, AKey, "") == "True";
}

bool FlagClearedBy(const TIniFile& AFile, const std::string& ASection, const char* AKey) {
    return AFile.ReadString(ASection, AKey, "") != "False";
}

}  // namespace

TCategoryAutoCfg::TCategoryAutoCfg(std::string AFileName) : FileName(std::move(AFileName)) {
    if (!kitholm::FileExists(FileName)) return;
    TIniFile file(FileName);
    Version = file.ReadString("System", "Version", "2.0");
    const int32_t nRoots = file.ReadInteger("System", "RootNodeCount", 0);
    for (int32_t i = 0; i < nRoots && m_nRecords < kMaxRecords; ++i)
        ReadTemplate(file, file.ReadString("System", "RootNode" + std::to_string(i), ""), true);
}

TCategoryAutoCfg::~TCategoryAutoCfg() = default;

TCategoryRecord* TCategoryAutoCfg::FindRecord(const std::string& ASection) const {
    return static_cast<TCategoryRecord*>(RecordsBySection.ValueOf(ASection));
}

void TCategoryAutoCfg::ReadTemplate(const TIniFile& AFile, const std::string& ASection, bool ARoot) {
    if (m_nRecords >= kMaxRecords) {
        if (m_nRecords++ == kMaxRecords)
            WriteLogFmt(kError, "(GUI) Category templates of %s stop at %d records <TCategoryAutoCfg.ReadTemplate>",
                        FileName.c_str(), kMaxRecords);
        return;
    }
    ++m_nRecords;
    auto pRecord = std::make_unique<TCategoryRecord>();
    TCategoryRecord& r = *pRecord;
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

    m_ReadingPath.push_back(ASection);
    auto IsCycle = [&](const std::string& ARef, const char* AKind) {
        if (std::find(m_ReadingPath.begin(), m_ReadingPath.end(), ARef) == m_ReadingPath.end()) return false;
        WriteLogFmt(kError,
                    "(GUI) Category template [%s] refers to [%s] as %s, which contains it: reference ignored "
                    "<TCategoryAutoCfg.ReadTemplate>",
                    ASection.c_str(), ARef.c_str(), AKind);
        return true;
    };
    const int32_t nStatic = AFile.ReadInteger(ASection, "StaticChildCount", 0);
    for (int32_t i = 0; i < nStatic && m_nRecords < kMaxRecords; ++i) {
        std::string sChild = AFile.ReadString(ASection, "StaticChild" + std::to_string(i), "");
        if (!IsCycle(sChild, "a static child")) r.StaticChildren.push_back(std::move(sChild));
    }
    const int32_t nDynamic = AFile.ReadInteger(ASection, "DynamicCreateChildRuleCount", 0);
    for (int32_t i = 0; i < nDynamic && m_nRecords < kMaxRecords; ++i) {
        std::string sValue = AFile.ReadString(ASection, "DynamicCreateChildRule" + std::to_string(i), "");
        size_t nComma = sValue.find(',');
        std::string sTemplate = nComma == std::string::npos ? std::string() : sValue.substr(0, nComma);
        std::string sRule = nComma == std::string::npos ? std::string() : sValue.substr(nComma + 1);
        if (!sTemplate.empty() && IsCycle(sTemplate, "a dynamic child")) continue;
        r.DynamicChildTemplates.push_back(std::move(sTemplate));
        r.DynamicChildRules.push_back(std::move(sRule));
    }

    RecordsBySection.Add(ASection, pRecord.get());
    (ARoot ? RootRecords : OtherRecords).push_back(std::move(pRecord));
    for (const std::string& s : r.StaticChildren) ReadTemplate(AFile, s, false);
    for (const std::string& s : r.DynamicChildTemplates) ReadTemplate(AFile, s, false);
    m_ReadingPath.pop_back();
}
