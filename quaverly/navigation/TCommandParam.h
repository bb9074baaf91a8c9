#pragma once
// A command sent to a node of the global user tree: a user action from the
// view (expand, download, pause, delete, search), or the news that an action
// finished in Siftery or on the metadata server. The sender creates it,
// passes it to DoCommand and frees it right after. Texts are GBK.

#include <cstdint>
#include <string>

#include "quaverly/engineclient/UtilityRoutines.h"

class TCommandParam {
public:
    enum : uint8_t {
        kNone = 0,
        kEngineActioned = 1,
        kServerActioned = 2,
        kExpand = 3,
        kDownload = 4,
        kExecute = 6,
        kDelete = 7,
        kWrongSong = 8,
        kPause = 9,
        kSearch = 10,
        kSiteRootActioned = 12,
    };

    TCommandParam() { Reset(); }

    // Type 0 and result 0; the other fields keep their values.
    void Reset() {
        CommandType = kNone;
        Result = 0;
    }
    void SetEngineActioned(const std::string& ANodeKey, int32_t AResult);
    void SetServerActioned(int32_t AResult, TDateTime AUpdateTime);
    void SetSiteRootActioned(const std::string& ASiteIdentify, int32_t AResult);
    void SetExpand() { CommandType = kExpand; }
    void SetDownload() { CommandType = kDownload; }
    void SetExecute() { CommandType = kExecute; }
    void SetDelete() { CommandType = kDelete; }
    void SetWrongSong() { CommandType = kWrongSong; }
    void SetPause() { CommandType = kPause; }
    // Not a Reset: the result stays.
    void SetSearch(const std::string& ASearchText, const std::string& ASearchRootName);

    // False (outputs untouched) unless the type is 1.
    bool GetEngineActioned(std::string& ANodeKey, int32_t& AResult) const;
    // False (outputs untouched) unless the type is 12.
    bool GetSiteRootActioned(std::string& ASiteIdentify, int32_t& AResult) const;
    // Outputs untouched unless the type is 2.
    void GetServerActioned(int32_t& AResult, TDateTime& AUpdateTime) const;
    // For type 10 hands the two texts over and clears them; else nothing.
    void TakeSearch(std::string& ASearchText, std::string& ASearchRootName);
    // The command's name (GBK).
    std::string GetCommandText() const;

    uint8_t CommandType;
    int32_t Result;
    std::string SiteIdentify;
    std::string NodeKey;
    std::string SearchText;
    std::string SearchRootName;
    TDateTime UpdateTime = 0;
};
