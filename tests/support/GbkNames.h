#pragma once
// Names whose GBK bytes hold a character with 0x5C ('\') or 0x7C ('|') as
// its second byte, at the end of the name or inside it: a byte test for a
// separator cuts each of them in two. Given as GBK.

#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace qvtest {

inline const std::vector<std::string>& SecondByteSeparatorNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const char* utf8 : {"祈禱", "誠實的告白", "許淺", "燈籠", "謀略", "診所", "衆人", "棉襖",
                                 "縷", "纜車", "億萬", "亅"})
            v.push_back(kitholm::Utf8ToGbk(utf8));
        return v;
    }();
    return names;
}

}  // namespace qvtest
