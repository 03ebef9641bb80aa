// The Secret Service credential store, against a real GNOME Keyring on a private session bus
// (the CTest entry runs this binary through with-keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstring>

#include "platform/linux/secret_store.h"

namespace quillbox::platform::linux_os {
namespace {

// Reads the item directly, by the attributes the store promises, so the test sees what
// another program (or the next run) would find.
std::optional<std::string> lookup_by_attributes(const char* service, const char* account) {
  // Zeroing first leaves every attribute entry after the two set here empty, which ends
  // libsecret's attribute list.
  SecretSchema schema;
  std::memset(&schema, 0, sizeof schema);
  schema.name = "com.quillbox.desktop.Credential";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // The item must match both attribute values; the trailing nullptr ends the variadic pairs. No
  // matching item gives a null secret, not an error.
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "service", service,
                                              "account", account, nullptr);
  // An error fails the test but does not return early; secret is then null and the result is
  // nullopt.
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (secret == nullptr) return std::nullopt;
  // The value is copied before secret_password_free releases the string libsecret returned.
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

TEST(SecretStore, UsesTheSecretServiceWhenOneAnswers) {
  auto store = make_secret_credential_store();
  EXPECT_EQ(store->persistence(), CredentialPersistence::system_store);
}

// Reads empty, stores twice so the second token must replace the first, then deletes and expects
// nothing to be found again.
TEST(SecretStore, StoresReplacesReadsAndDeletes) {
  auto store = make_secret_credential_store();
  auto empty = store->read_token();
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_EQ(*empty, std::nullopt);

  ASSERT_TRUE(store->store_token("first-token").ok());
  ASSERT_TRUE(store->store_token("second-token").ok());
  auto read = store->read_token();
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, "second-token");

  ASSERT_TRUE(store->delete_token().ok());
  auto gone = store->read_token();
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, std::nullopt);
}

TEST(SecretStore, DeletingWhenNothingIsHeldIsNoError) {
  auto store = make_secret_credential_store();
  EXPECT_TRUE(store->delete_token().ok());
  EXPECT_TRUE(store->delete_token().ok());
}

TEST(SecretStore, ItemCarriesTheServiceAndAccountAttributes) {
  auto store = make_secret_credential_store();
  // The token carries bytes outside ASCII, so the lookup also checks they come back unchanged.
  ASSERT_TRUE(store->store_token("tok-\xC3\xA9-1").ok());
  EXPECT_EQ(lookup_by_attributes("com.quillbox.desktop", "account-token"), "tok-\xC3\xA9-1");
  // An account value different from the store's finds nothing, showing the item is matched on the
  // account attribute too.
  EXPECT_EQ(lookup_by_attributes("com.quillbox.desktop", "other"), std::nullopt);
}

TEST(SecretStore, ASecondStoreSeesTheTokenOfTheFirst) {
  // Each store comes from its own make call, so the token can only reach the second one through
  // the keyring item.
  ASSERT_TRUE(make_secret_credential_store()->store_token("kept").ok());
  auto read = make_secret_credential_store()->read_token();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "kept");
}

}  // namespace
}  // namespace quillbox::platform::linux_os
