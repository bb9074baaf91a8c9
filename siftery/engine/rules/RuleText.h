#pragma once
// Small text helpers of the rule-file code. Rule files come from the network,
// so nothing here depends on the process's locale or on a terminator beyond
// the given view.

#include <cstdint>
#include <string>
#include <string_view>

namespace siftery_rules {

// ASCII letters compared without regard to case; every other byte exactly.
bool EqualNoCase(std::string_view a, std::string_view b);

// The white space of the C locale's isspace: blank, \t, \n, \v, \f, \r.
bool IsCSpace(unsigned char c);
std::string_view TrimCSpace(std::string_view text);

// atoi without undefined behaviour: leading white space, an optional sign and
// decimal digits; a value beyond the int range saturates.
int32_t AtoiSaturated(std::string_view text);

}  // namespace siftery_rules
