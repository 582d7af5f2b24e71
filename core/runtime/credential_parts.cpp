/*
 * Keeps one JSON value in the credential store as several entries: a header under the target name,
 * holding a generation and a part count, and numbered parts that together hold the value's base64
 * text. A write stores all its parts under a fresh generation before it replaces the header, so
 * until then the header still names the old value. Reading follows the header to its parts, and
 * deleting removes the header first. The functions that read, write or delete a whole value hold
 * one process-wide lock; it is not recursive, so they must not call one another.
 */
#include "core/runtime/credential_parts.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/runtime/platform_keyring.h"
#include "shared/base64.h"

namespace tovi {
namespace {

// Two threads writing one target would each delete the generation they
// read as old and could orphan the other's parts: every read, write and
// delete of parts in this process takes this lock.
std::mutex& parts_lock() {
  static std::mutex lock;
  return lock;
}

// Tells apart two generations made by this process at the same clock reading.
std::atomic<uint64_t> g_generation_counter{0};

// Clock, process and counter: unique within this machine, so a new
// generation never names the parts of another one.
std::string new_generation() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(g_generation_counter.fetch_add(1));
}

// The generation becomes part of entry names, so its length and characters are limited. A dot is
// refused because it separates the fields of a part name; the digits and hyphens of new_generation
// pass.
bool is_generation_text(const std::string& text) {
  if (text.empty() || text.size() > 80) return false;
  for (const char c : text) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// An absent header is an empty optional, not an error; a header that is there but cannot be parsed
// is an error.
Result<std::optional<GatewayCredentialHeader>> read_header(const std::string& target) {
  auto stored = credential_store_read(target);
  if (!stored) return std::move(stored).error();
  if (!*stored) return std::optional<GatewayCredentialHeader>();
  auto header = parse_gateway_credential_header(**stored);
  if (!header) return std::move(header).error();
  return std::optional<GatewayCredentialHeader>(std::move(header).value());
}

void delete_parts_quietly(const std::string& target, const std::string& generation, size_t count) {
  for (size_t i = 0; i < count; ++i) (void)credential_store_delete(gateway_credential_part_name(target, generation, i));
}

}  // namespace

Result<GatewayCredentialHeader> parse_gateway_credential_header(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::move(parsed).error();
  const UserError invalid("系统网关凭据格式无效");
  const Json& generation = json_member(*parsed, "generation");
  const Json& parts = json_member(*parsed, "parts");
  if (!generation.is_string() || !is_generation_text(generation.get<std::string>())) return invalid;
  // The type is tested first, so a count written as 2.0 or "2" is refused.
  const auto count = parts.is_number_integer() ? json_int(parts) : std::nullopt;
  if (!count || *count < 1 || *count > static_cast<int64_t>(kCredentialMaxParts)) return invalid;
  return GatewayCredentialHeader{generation.get<std::string>(), *count};
}

std::string gateway_credential_part_name(std::string_view target, std::string_view generation, size_t index) {
  return std::string(target) + "." + std::string(generation) + "." + std::to_string(index);
}

Result<std::optional<Json>> read_gateway_credential_parts(const std::string& target) {
  std::lock_guard<std::mutex> guard(parts_lock());
  auto header = read_header(target);
  if (!header) return std::move(header).error();
  if (!*header) return std::optional<Json>();
  const GatewayCredentialHeader& h = **header;
  std::string encoded;
  for (int64_t i = 0; i < h.parts; ++i) {
    auto part = credential_store_read(gateway_credential_part_name(target, h.generation, static_cast<size_t>(i)));
    if (!part) return std::move(part).error();
    // A header that names an absent part is an error; the empty result is kept for a target
    // without a header.
    if (!*part) return UserError("系统网关凭据不完整");
    encoded += **part;
    // Tested after each part, so the text outgrows the limit by no more than one part before
    // reading stops.
    if (encoded.size() > kCredentialMaxEncodedBytes) return UserError("系统网关凭据过大");
  }
  auto text = base64_decode_strict(encoded);
  if (!text) return std::move(text).error();
  auto value = parse_json(*text);
  if (!value) return std::move(value).error();
  return std::optional<Json>(std::move(value).value());
}

Status write_gateway_credential_parts(const std::string& target, const Json& value) {
  std::lock_guard<std::mutex> guard(parts_lock());
  // Read before anything is written: only this header knows the old generation and its part count,
  // and the new header overwrites it.
  auto old = read_header(target);
  if (!old) return std::move(old).error();
  const std::string encoded = base64_encode(to_compact(value));
  if (encoded.size() > kCredentialMaxEncodedBytes) return UserError("网关凭据过大，未保存");
  const std::string generation = new_generation();
  // Rounds up: text one byte longer than a part needs 2 parts, text of exactly one part needs 1.
  const size_t count = (encoded.size() + kCredentialPartBytes - 1) / kCredentialPartBytes;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view part = std::string_view(encoded).substr(i * kCredentialPartBytes, kCredentialPartBytes);
    auto written = credential_store_write(gateway_credential_part_name(target, generation, i), part);
    if (!written) {
      // Covers the full count although later parts were never written; the results of these
      // deletes are ignored, so absent entries do not matter.
      delete_parts_quietly(target, generation, count);
      return written;
    }
  }
  const Json header = {{"generation", generation}, {"parts", count}};
  // This single write switches readers to the new value. If it fails, the new parts are removed
  // and the old ones stay untouched.
  if (auto written = credential_store_write(target, to_compact(header)); !written) {
    delete_parts_quietly(target, generation, count);
    return written;
  }
  // The new header is in place: the old parts are unreachable now, and a
  // failure to remove one only leaves an orphan, never a wrong value.
  if (*old) delete_parts_quietly(target, (*old)->generation, static_cast<size_t>((*old)->parts));
  return {};
}

Status delete_gateway_credential_parts(const std::string& target) {
  std::lock_guard<std::mutex> guard(parts_lock());
  auto header = read_header(target);
  if (!header) return std::move(header).error();
  if (!*header) return {};
  // The header goes first, so a failure among the parts cannot leave a header that names missing
  // ones.
  TOVI_TRY(credential_store_delete(target));
  for (int64_t i = 0; i < (*header)->parts; ++i)
    TOVI_TRY(
        credential_store_delete(gateway_credential_part_name(target, (*header)->generation, static_cast<size_t>(i))));
  return {};
}

}  // namespace tovi
