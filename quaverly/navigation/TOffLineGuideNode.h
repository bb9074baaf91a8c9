#pragma once
// A node of the offline cache's private tree: a category, with the name of
// the file that holds its songs ("NULL" when its children are categories).
// Its last-update time is read from the cache's text form.

#include <string>

#include "quaverly/navigation/TNotifyTreeView.h"

// The cache's text form of a date-time: "YYYY-MM-DD hh:mm:ss", the time left
// out at exactly midnight. Fixed rather than the desktop's locale, so a
// cache stays readable when the locale changes.
std::string OffLineTimeText(TDateTime ATime);
// Reads that form and the regional short forms a cache written elsewhere may
// hold: year first, the date parts separated by '-', '/' or '.', one or two
// digits for month, day and hour, the seconds optional ("2006/1/5 9:05").
// False for any other text.
bool ParseOffLineTimeText(const std::string& AText, TDateTime& ATime);

class TOffLineGuideNode : public TNotifyTreeNode {
public:
    // Throws std::invalid_argument when ALastUpdateText is not a time text.
    TOffLineGuideNode(const std::string& AKey, const std::string& ACaption, const std::string& ADataFileName,
                      const std::string& ALastUpdateText);

    // Without folder and ".dat".
    const std::string& DataFileName() const { return FDataFileName; }

private:
    std::string FDataFileName;
};
