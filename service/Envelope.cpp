#include "service/Envelope.h"

void FillResponseEnvelope(std::string& response, nlohmann::json& envelope, kx::ResultCode code,
                          const std::string& message) {
  if (code != 0) {
    if (!message.empty()) envelope["error_message"] = message;
    envelope["error_code"] = kx::FormatErrorCode(code);
  } else {
    envelope["error_code"] = "0";
  }
  // Texts from a token or a page may hold bytes that are not UTF-8: replace them rather than fail.
  response = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
