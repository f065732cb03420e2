#pragma once
// The rows of the --diagnose report: each check's name, verdict, detail and facts (the JSON form).
#include <nlohmann/json.hpp>
#include <string>

namespace kx::diagnose {

enum class Status { Ok, Fail, Info };

struct Check {
  std::string name;
  Status status = Status::Ok;
  std::string detail;
  nlohmann::json facts = nlohmann::json::object();
};

}  // namespace kx::diagnose
