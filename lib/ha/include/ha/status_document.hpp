#pragma once
// The HA status document an instance answers with. Unknown keys are ignored and missing
// ones read as empty, and so does a JSON null, at any level (the platform writes an empty
// list as null); a known key holding another JSON type invalidates the document.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ha {

struct Data {
  std::string Version;
  std::string Status;
  std::string StatusMessage;
  std::vector<std::map<std::string, std::string>> StatusDetails;
  std::string AppID;
};

common::Result<Data> decodeStatusDocument(std::string_view body);

}  // namespace ha
