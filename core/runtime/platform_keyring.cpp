/*
 * Keeps secrets in the user's keyring through libsecret and turns its failures into the core's own
 * error texts. The public read, write and delete calls check sizes and wrap causes, then hand the
 * bytes to whichever backend is current: the keyring functions here, or one injected for tests.
 * The backend is looked up again on every call through an atomic pointer, the only state here that
 * changes. Keyring functions return plain causes, so the outer message is added in one place
 * whichever backend answered.
 */
#include "core/runtime/platform_keyring.h"

#include <libsecret/secret.h>

#include <atomic>

#include "shared/json.h"
#include "shared/platform_texts.h"

namespace tovi {

namespace {

// Items are found by target alone; the user name rides along as an
// attribute so that every item of ours carries the product's account name.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    // Zeroing the struct matters: the null name left after "user" is what ends the attribute list
    // for libsecret.
    SecretSchema s{};
    s.name = "app.tovidesign.Credential";
    // With no flags set, lookups also match on the schema name, so changing that name would leave
    // stored items unfindable.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

constexpr const char* kCredentialUser = "ToviDesign";

// The attribute table of one target; the texts must outlive it.
GHashTable* target_attributes(const std::string& target) {
  // No destroy functions are given, so the table only borrows its keys and values, and unref frees
  // the table alone.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  return attrs;
}

// Tells a keyring service that cannot be reached from one that answered with a failure; only the
// former gets the kSecretServiceUnavailable text, with the original message kept as its cause.
bool service_unreachable(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;  // no session bus at all
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// The keyring's failure as a cause chain, freeing the GError.
UserError keyring_error(GError* error) {
  UserError out(error->message ? error->message : "");
  if (service_unreachable(error)) out = UserError(kSecretServiceUnavailable, {out.message});
  g_error_free(error);
  return out;
}

Result<std::optional<std::string>> keyring_read(const std::string& target) {
  GHashTable* attrs = target_attributes(target);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(credential_schema(), attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) {
    if (value) secret_value_unref(value);
    return keyring_error(error);
  }
  // With errors already handled above, a null value can only mean that no item matched.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copies by explicit length, so NUL bytes survive, and does so before the unref that may free
  // the buffer.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

Status keyring_write(const std::string& target, std::string_view secret) {
  GHashTable* attrs = target_attributes(target);
  // Added only when storing: lookup and removal match on a subset of attributes, so the target
  // alone still finds the item.
  g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(kCredentialUser));
  const std::string label = std::string("ToviDesign: ") + target;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // The default collection is the login keyring: kept on this machine.
  secret_password_storev_binary_sync(credential_schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                     nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  if (error) return keyring_error(error);
  return {};
}

Status keyring_remove(const std::string& target) {
  GHashTable* attrs = target_attributes(target);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clearv_sync(credential_schema(), attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) return keyring_error(error);
  return {};
}

const CredentialBackend& keyring_backend() {
  static const CredentialBackend backend{keyring_read, keyring_write, keyring_remove};
  return backend;
}

// Not owned; null selects the keyring.
std::atomic<const CredentialBackend*> g_test_backend{nullptr};

const CredentialBackend& credential_backend() {
  const CredentialBackend* injected = g_test_backend.load();
  return injected ? *injected : keyring_backend();
}

}  // namespace

void set_credential_store_for_testing(const CredentialBackend* backend) { g_test_backend.store(backend); }

Result<std::optional<std::string>> credential_store_read(const std::string& target) {
  auto stored = credential_backend().read(target);
  if (!stored) return UserError::wrap(kCredentialReadFailed, stored.error());
  if (!*stored) return std::optional<std::string>();
  const std::string& secret = **stored;
  // Entries may come from outside this code, so the write limits are checked again: 2400 bytes
  // pass, 2401 or an empty text fail.
  if (secret.empty() || secret.size() > kCredentialMaxBytes) return UserError(kCredentialFormatInvalid);
  if (!is_valid_utf8(secret)) return UserError("系统凭据格式无效", {"凭据内容不是有效的 UTF-8 文本"});
  return std::move(stored).value();
}

Status credential_store_write(const std::string& target, std::string_view secret) {
  // Checked before the backend is called, so a refused secret leaves the existing entry untouched.
  if (secret.empty() || secret.size() > kCredentialMaxBytes) return UserError("凭据大小无效");
  auto written = credential_backend().write(target, secret);
  if (!written) return UserError::wrap(kCredentialSaveFailed, written.error());
  return {};
}

Status credential_store_delete(const std::string& target) {
  auto removed = credential_backend().remove(target);
  if (!removed) return UserError::wrap(kCredentialDeleteFailed, removed.error());
  return {};
}

}  // namespace tovi
