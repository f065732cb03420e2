#pragma once
// One certificate found on the token by the inventory, as the certificate queries (GetMatchedCN,
// GetDiffCertByCN) read it: its object, its DER, the names they filter on, its end of validity and
// its CKA_ID.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TokenObject {
  std::uint64_t certificateHandle = 0;           // the certificate object on the token
  std::vector<unsigned char> der;                // exactly the certificate's DER
  std::string subject;                           // the printed subject as UTF-8 ("C=TW; O=...; CN=...")
  std::string commonName;                        // the first common name as UTF-8
  std::string endDate;                           // "yyyyMMddHHmmssZ"
  std::optional<std::vector<unsigned char>> id;  // the object's CKA_ID; nullopt when the module gave none
};
