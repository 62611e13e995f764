#pragma once
// The platform's end of the control framing (code byte, 4-byte big-endian length,
// payload) and the JSON form of web service records used by the admin interface.
// Kept apart from the daemon's own framing code on purpose: the simulator is an
// independent peer, so a fault on one side does not hide itself on the other.

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/web_service_object.hpp"
#include "wire/marshal.hpp"

namespace sim {

struct Frame {
  std::uint8_t code = 0;
  std::string payload;
};

std::string EncodeFrame(std::uint8_t code, std::string_view payload);
common::Result<Frame> DecodeFrame(std::string_view message);

// Encodes a record and frames it.
template <class Record>
common::Result<std::string> EncodeMessage(std::uint8_t code, const Record& record) {
  auto payload = wire::MarshalWithCondition(record);
  if (!payload) return payload.error();
  return EncodeFrame(code, *payload);
}

// Accepts both the record's field names ("Address") and its JSON names ("address").
common::Result<model::WebServiceObject> WebServiceFromJson(const boost::json::value& value);
boost::json::object WebServiceToJson(const model::WebServiceObject& service);

}  // namespace sim
