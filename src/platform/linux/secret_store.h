// The account token in the desktop's Secret Service (GNOME Keyring, KWallet, ...) through
// libsecret: one item of the schema "com.quillbox.desktop.Credential" with the attributes
// service "com.quillbox.desktop" and account "account-token", in the default collection.
//
// On its first use the store asks the session bus for the Secret Service. When none answers
// (no session bus, no service), the store keeps the token in this process's memory only for
// the rest of the process and `persistence()` says `memory_only`; nothing is ever written to a
// file. When a Secret Service answered, its later failures (a locked collection, a refusal)
// are reported as errors and no token is kept in memory.
#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace quillbox::platform::linux_os {

std::shared_ptr<CredentialStore> make_secret_credential_store();

}  // namespace quillbox::platform::linux_os
