#pragma once
// The report of one run and its JSON form, the body the collection server
// receives. The form is fixed byte for byte: the server and the survey's
// analysis scripts rely on key order and escaping.
#include <string>
#include <string_view>

namespace netcheck {

struct ClientData {
  std::string School;
  std::string LocalIP;
  std::string PublicIP;
  std::string ConfiguredDNS;
  std::string InterfacesInfo;
  std::string Routes;
  std::string OutboundIF;
  std::string C4Result;
};

// {"school":...,"c4_result":...}: eight string members in declared order, no
// blanks outside strings, HTML-sensitive characters and U+2028/2029 escaped,
// every stray byte of ill-formed UTF-8 written as \ufffd.
std::string toJson(const ClientData& data);

}  // namespace netcheck
