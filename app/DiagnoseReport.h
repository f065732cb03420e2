#pragma once
// The rows of the --diagnose report: each check's name, verdict, detail and facts (the JSON form).
#include <nlohmann/json.hpp>
#include <string>

namespace kx::diagnose {

// Warn: something a person will notice (texts drawn as boxes) that does not stop the agent.
enum class Status { Ok, Fail, Info, Warn };

struct Check {
  std::string name;
  Status status = Status::Ok;
  std::string detail;
  nlohmann::json facts = nlohmann::json::object();
};

}  // namespace kx::diagnose
