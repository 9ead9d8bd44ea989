// Checks a module's appended signature against the host's certificate.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace tavik::host {

// Empty when `signature` (DER PKCS#7 SignedData, detached, SHA-512) is a
// valid signature of `content` by the key of the PEM certificate at
// `cert_path`; otherwise the reason.
std::string verify_signature(std::span<const uint8_t> content, std::span<const uint8_t> signature,
                             const std::string& cert_path);

}  // namespace tavik::host
