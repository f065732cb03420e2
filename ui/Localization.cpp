#include "ui/Localization.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/ServiceLog.h"
#include "ui/StringTables.h"

namespace kx {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct Tables {
  std::map<std::string, Table, std::less<>> byName;
};

// Set once at start-up, before the tables are built.
std::filesystem::path& TablesDir() {
  static std::filesystem::path dir;
  return dir;
}

// The text of `name`'s table in the tables folder; empty when there is none.
std::string InstalledTable(std::string_view name) {
  if (TablesDir().empty()) return {};
  std::ifstream in(TablesDir() / (std::string(name) + ".json"), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const Tables& AllTables() {
  static const Tables tables = [] {
    Tables result;
    int installed = 0;
    for (const auto& [name, builtIn] : EmbeddedStringTables()) {
      Table table;
      const std::string fromFile = InstalledTable(name);
      auto json = nlohmann::json::parse(fromFile, nullptr, /*allow_exceptions=*/false);
      if (json.is_object()) {
        ++installed;
      } else {
        if (!fromFile.empty()) {
          ServiceLog(LOG_ERR, "String table %s/%s.json is not a JSON object: the built-in one is used",
                     TablesDir().c_str(), std::string(name).c_str());
        }
        json = nlohmann::json::parse(builtIn, nullptr, /*allow_exceptions=*/false);
      }
      if (!json.is_object()) {
        ServiceLog(LOG_ERR, "String table %s is not a JSON object", std::string(name).c_str());
        continue;
      }
      for (const auto& [key, value] : json.items()) {
        if (value.is_string()) table.emplace(key, value.get<std::string>());
      }
      result.byName.emplace(std::string(name), std::move(table));
    }
    if (installed > 0) ServiceLog(LOG_INFO, "Texts read from %s", TablesDir().c_str());
    return result;
  }();
  return tables;
}

// Both language pointers point into AllTables(), which never changes after it is built, so a
// reader holding an old pointer still reads a valid table.
std::atomic<const std::pair<const std::string, Table>*> gLaunch{nullptr};
std::atomic<const std::pair<const std::string, Table>*> gBundle{nullptr};

const std::pair<const std::string, Table>* Find(std::string_view name) {
  const auto& tables = AllTables().byName;
  const auto it = tables.find(name);
  return it == tables.end() ? nullptr : &*it;
}

const std::pair<const std::string, Table>* Active() {
  if (const auto* bundle = gBundle.load()) return bundle;
  if (const auto* launch = gLaunch.load()) return launch;
  return Find("en");
}

}  // namespace

void SetStringTablesDir(std::filesystem::path dir) { TablesDir() = std::move(dir); }

std::string LocalizedString(std::string_view key) {
  if (const auto* language = Active()) {
    const auto it = language->second.find(key);
    if (it != language->second.end()) return it->second;
  }
  return std::string(key);
}

void SetLaunchLanguage(std::string_view name) {
  if (const auto* language = Find(name)) gLaunch.store(language);
}

void SetLanguageBundle(std::optional<std::string_view> name) {
  if (!name) {
    gBundle.store(nullptr);
    return;
  }
  if (const auto* language = Find(*name)) gBundle.store(language);
}

std::string CurrentLanguageName() {
  const auto* language = Active();
  return language ? language->first : std::string("en");
}

bool HasLanguageTable(std::string_view name) { return Find(name) != nullptr; }

std::vector<std::string> LanguageTableKeys(std::string_view name) {
  std::vector<std::string> keys;
  if (const auto* language = Find(name)) {
    for (const auto& entry : language->second) keys.push_back(entry.first);
  }
  return keys;
}

std::string SystemLanguageName() {
  std::string locale;
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  // LANGUAGE may list several ("zh_TW:en"): the first counts.
  locale = locale.substr(0, locale.find(':'));
  std::string lower;
  for (const char c : locale) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.rfind("zh", 0) != 0) return "en";
  for (const char* traditional : {"zh_tw", "zh-tw", "zh_hk", "zh-hk", "zh_mo", "zh-mo", "zh_hant", "zh-hant"}) {
    if (lower.rfind(traditional, 0) == 0) return "zh-Hant";
  }
  return "zh-Hans";
}

std::string FormatLocalized(std::string_view format, std::initializer_list<std::string> arguments) {
  return FormatLocalized(format, std::span<const std::string>(arguments.begin(), arguments.size()));
}

std::string FormatLocalized(std::string_view format, std::span<const std::string> arguments) {
  std::string out;
  auto next = arguments.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const char conversion = format[i + 1];
    if (conversion == '%') {
      out += '%';
      ++i;
    } else if (conversion == 'd' || conversion == '@' || conversion == 's') {
      if (next != arguments.end()) out += *next++;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kx
