#include "tests/support/FileContents.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kx::test {

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path) {
  const std::string text = ReadFileText(path);
  return {text.begin(), text.end()};
}

std::string ProcLimitsLine(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream words(line);
    std::string word, squeezed;
    while (words >> word) squeezed += (squeezed.empty() ? "" : " ") + word;
    return squeezed;
  }
  return {};
}

}  // namespace kx::test
