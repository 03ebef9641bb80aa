/*
 * Keeps one account token either in the Secret Service, through libsecret's synchronous calls, or
 * in a process-memory optional when no service answers. Every public method takes the mutex first
 * and then calls service_answers. That call probes the session bus once and caches the result, so
 * the backend chosen on first use holds for the store's whole life. Token copies are overwritten
 * with explicit_bzero before they are released. take_message both reads and frees each GError.
 */
#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>
#include <string.h>

#include <mutex>

namespace quillbox::platform::linux_os {

namespace {

// Lookups and clears match only the schema plus these two attribute values, so after changing any
// of them, tokens stored under the old values are no longer found.
constexpr const char* kSchemaName = "com.quillbox.desktop.Credential";
constexpr const char* kService = "com.quillbox.desktop";
constexpr const char* kAccount = "account-token";
constexpr const char* kLabel = "Quillbox account token";

// A function-local static, built once with thread-safe initialization. The memset zero-fills the
// unused attribute slots, and libsecret reads the first null attribute name as the end of the
// list.
const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    memset(&s, 0, sizeof s);
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Overwrites a string's characters before it is dropped, so no copy of the token lingers in
// freed memory.
void wipe(std::string& s) {
  // Unlike a plain memset before the clear, explicit_bzero is not optimized away.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Takes ownership of error and frees it. A null error gives "unknown", for example when a store
// call returned false without setting one.
std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown";
  g_clear_error(&error);
  return message;
}

class SecretCredentialStore final : public CredentialStore {
 public:
  // Only the in-memory token is wiped; an item already in the Secret Service stays there.
  ~SecretCredentialStore() override {
    std::lock_guard lock(mutex_);
    if (memory_token_) wipe(*memory_token_);
  }

  Result<void> store_token(std::string_view token) override {
    std::lock_guard lock(mutex_);
    // The copy never outlives this call with the token in it: it is either moved into
    // memory_token_ or wiped right after the store call.
    std::string copy(token);  // libsecret wants a terminated string
    if (!service_answers()) {
      // The previous token is wiped before it is replaced, so its bytes do not survive in the
      // freed buffer.
      if (memory_token_) wipe(*memory_token_);
      memory_token_ = std::move(copy);
      return ok();
    }
    GError* error = nullptr;
    // The null-terminated varargs list of name/value pairs must match the attributes of
    // token_schema.
    const gboolean stored = secret_password_store_sync(
        token_schema(), SECRET_COLLECTION_DEFAULT, kLabel, copy.c_str(), nullptr, &error, "service",
        kService, "account", kAccount, nullptr);
    wipe(copy);
    // A false return and a set error both count as failure; take_message copes with a null error.
    if (!stored || error != nullptr) {
      return make_error("could not store the account token in the Secret Service: " +
                        take_message(error));
    }
    return ok();
  }

  Result<std::optional<std::string>> read_token() override {
    std::lock_guard lock(mutex_);
    // In memory-only mode, an empty optional means nothing is stored, which is not an error.
    if (!service_answers()) return memory_token_;
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service",
                                                kService, "account", kAccount, nullptr);
    // The error is checked first, and any secret returned alongside it is freed rather than
    // leaked.
    if (error != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return make_error("could not read the account token from the Secret Service: " +
                        take_message(error));
    }
    // No matching item is a success with an empty optional.
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> token(secret);
    secret_password_free(secret);  // wipes the library's copy
    return token;
  }

  Result<void> delete_token() override {
    std::lock_guard lock(mutex_);
    if (!service_answers()) {
      if (memory_token_) wipe(*memory_token_);
      memory_token_.reset();
      return ok();
    }
    GError* error = nullptr;
    // Answers false without an error when nothing was stored, which is no failure here.
    secret_password_clear_sync(token_schema(), nullptr, &error, "service", kService, "account",
                               kAccount, nullptr);
    if (error != nullptr) {
      return make_error("could not remove the account token from the Secret Service: " +
                        take_message(error));
    }
    return ok();
  }

  // Calling this alone is enough to run the probe if no other method has run yet.
  CredentialPersistence persistence() override {
    std::lock_guard lock(mutex_);
    return service_answers() ? CredentialPersistence::system_store
                             : CredentialPersistence::memory_only;
  }

 private:
  // Asks once whether a Secret Service answers on the session bus (opening a session with
  // it proves that it does). The answer holds for the life of the store.
  bool service_answers() {
    // decided_ tells "not asked yet" apart from "asked, no service". Both flags are guarded by
    // mutex_, which every caller already holds.
    if (!decided_) {
      GError* error = nullptr;
      SecretService* service =
          secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
      // A service counts only if it is non-null and no error was set.
      service_ = service != nullptr && error == nullptr;
      g_clear_error(&error);
      // Only the answer is kept; the service object is released at once.
      if (service != nullptr) g_object_unref(service);
      decided_ = true;
    }
    return service_;
  }

  std::mutex mutex_;
  bool decided_ = false;
  bool service_ = false;
  // Used only while service_ is false.
  std::optional<std::string> memory_token_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_credential_store() {
  return std::make_shared<SecretCredentialStore>();
}

}  // namespace quillbox::platform::linux_os
