#pragma once
// Carrier labels for probe answers.
#include <string>
#include <string_view>

namespace netcheck {

// The carrier that one answer of the multi-line probe domain stands for:
// "移动", "电信", "联通", "教育网" or "未知". A pure function of its text.
std::string getIPISP(std::string_view ipStr);

}  // namespace netcheck
