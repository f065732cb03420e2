#pragma once
// What the action fixtures get back from a request: the HTTP status and the envelope.
#include <string>

#include <nlohmann/json.hpp>

namespace kx::test {

struct ActionAnswer {
  int status = 0;
  nlohmann::json body;  // the envelope (null when none was written)
  std::string code() const { return body.is_object() ? body.value("error_code", std::string("?")) : "none"; }
  std::string message() const { return body.is_object() ? body.value("error_message", std::string()) : ""; }
  bool hasResult() const { return body.is_object() && body.contains("result"); }
};

}  // namespace kx::test
