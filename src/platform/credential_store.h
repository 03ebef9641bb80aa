// The credential store: one secret item of the program's own, the account token.
//
// On the Mac this is the login keychain. Here it is:
//   - sim::Desktop (tests): held in memory, with failures that tests can inject;
//   - the Linux adapter: the desktop's Secret Service (GNOME Keyring, KWallet) through
//     libsecret, item attributes service "com.quillbox.desktop" and account "account-token".
//     When no Secret Service answers, the token is held in this process's memory only and is
//     gone when the program ends; `persistence()` then says `memory_only`. It is never written
//     to a file.
//
// No error text ever contains the token.
// Threads: every member may be called from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillbox::platform {

enum class CredentialPersistence {
  system_store,  // kept by the system's credential store across runs
  memory_only,   // no credential store answered: kept in this process's memory only
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores `token`, replacing the one held (add or update).
  virtual Result<void> store_token(std::string_view token) = 0;
  // The token held, or none when nothing is held.
  virtual Result<std::optional<std::string>> read_token() = 0;
  // Removes the token; nothing held is no error.
  virtual Result<void> delete_token() = 0;
  // Where tokens are kept. The Linux adapter decides on its first use of the store.
  virtual CredentialPersistence persistence() = 0;
};

}  // namespace quillbox::platform
