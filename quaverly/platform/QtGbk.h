#pragma once
// The program keeps its texts in GBK; Qt's widgets take UTF-16. The one pair
// of converters every window uses (header only: the plain libraries that
// include the platform folder never see Qt).

#include <QString>
#include <string>

#include "platform/CodePage.h"

inline QString FromGbk(const std::string& AGbk) {
    return QString::fromStdU16String(kitholm::GbkToUtf16(AGbk));
}

inline std::string Gbk(const QString& AText) {
    return kitholm::Utf16ToGbk(AText.toStdU16String());
}
