#pragma once
// The whole of a file as the tests read it back: what a tool wrote, what the code under test wrote.
#include <filesystem>
#include <string>
#include <vector>

namespace kx::test {

// Every byte of `path`; empty when it cannot be opened.
std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path);

// The same as text.
std::string ReadFileText(const std::filesystem::path& path);

// The line of /proc/PID/limits that starts with `name` ("Max core file size"), its runs of spaces
// squeezed to one ("Max core file size 0 0 bytes"); empty when there is none.
std::string ProcLimitsLine(int pid, const std::string& name);

}  // namespace kx::test
