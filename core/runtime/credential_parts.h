// Values larger than one credential-store entry: a JSON value is written
// as Base64 parts under a generation header, so that a reader never sees a
// half-written value and a failed write leaves the old one in place. The
// gateway credentials and the prompt service's credentials are kept here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// One part holds this many bytes of the encoded value; at most 128 parts.
inline constexpr size_t kCredentialPartBytes = 1800;
inline constexpr size_t kCredentialMaxParts = 128;
inline constexpr size_t kCredentialMaxEncodedBytes = kCredentialPartBytes * kCredentialMaxParts;  // 230,400

// The entry under the target itself: which generation of parts is current
// and how many parts it has.
struct GatewayCredentialHeader {
  std::string generation;  // 1 to 80 bytes of "-", 0-9, A-Z, a-z
  int64_t parts = 0;       // 1 to 128
};

// Text that is not JSON fails with the reader's error; a header that
// breaks a rule above fails with "系统网关凭据格式无效".
Result<GatewayCredentialHeader> parse_gateway_credential_header(std::string_view text);

// The part entry's name: target, ".", generation, ".", index from 0.
std::string gateway_credential_part_name(std::string_view target, std::string_view generation, size_t index);

// The stored value, none when the target holds nothing. A missing part fails
// with "系统网关凭据不完整", joined parts over 230,400 bytes with
// "系统网关凭据过大".
Result<std::optional<Json>> read_gateway_credential_parts(const std::string& target);
// Writes the parts of a new generation, then the header, then removes the
// old generation's parts. An encoded value over 230,400 bytes fails with
// "网关凭据过大，未保存" and nothing changes; any failed entry removes the
// new parts again and keeps the old value readable.
Status write_gateway_credential_parts(const std::string& target, const Json& value);
// Removes the header and its parts; a target holding nothing is success.
Status delete_gateway_credential_parts(const std::string& target);

}  // namespace tovi
