// A request body with its Referer through the whole intake: parse, checks, dispatch to the real
// handlers (no module loaded, dialogs end at once). Input: one byte choosing the Referer, then the
// body; with choice 3 the Referer is the text up to the first line feed.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "service/OrbWebSocket.h"
#include "service/RequestIntake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view referer;
  switch (data[0] % 4) {
    case 0:
      referer = "http://localhost:8000/";
      break;
    case 1:
      referer = "https://127.0.0.1/page";
      break;
    case 2:
      break;  // no Referer
    default: {
      const auto end = input.find('\n');
      referer = input.substr(0, end);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
      break;
    }
  }
  OrbWebSocket& service = kx::fuzz::SharedService();
  std::string response;
  const int status = kx::HandleRequestBody(service, input, referer, response);

  // Every body gets a status of its own, and a 200 carries a JSON envelope naming the action.
  KX_FUZZ_CHECK(status == 200 || status == 400 || status == 422 || status == 501);
  if (status == 200) {
    const auto envelope = nlohmann::json::parse(response, nullptr, false);
    KX_FUZZ_CHECK(envelope.is_object());
    KX_FUZZ_CHECK(envelope.contains("action") && envelope.contains("error_code"));
  }
  return 0;
}
