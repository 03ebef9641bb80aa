// The credential store when no Secret Service answers: the CTest entry points the session bus
// at an address where nothing listens and gives the test an empty temporary HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/secret_store.h"

namespace quillbox::platform::linux_os {
namespace {

bool tree_is_empty(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) return false;
  }
  return true;
}

TEST(SecretStoreFallback, KeepsTheTokenInMemoryOnly) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(tree_is_empty(home)) << "the test needs an empty HOME";

  auto store = make_secret_credential_store();
  EXPECT_EQ(store->persistence(), CredentialPersistence::memory_only);
  ASSERT_TRUE(store->store_token("secret-token").ok());
  auto read = store->read_token();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "secret-token");
  ASSERT_TRUE(store->store_token("newer-token").ok());
  EXPECT_EQ(*store->read_token(), "newer-token");

  EXPECT_TRUE(tree_is_empty(home)) << "the token must not reach a file";
}

TEST(SecretStoreFallback, DeleteForgetsTheToken) {
  auto store = make_secret_credential_store();
  EXPECT_TRUE(store->delete_token().ok());  // nothing held: no error
  ASSERT_TRUE(store->store_token("t").ok());
  ASSERT_TRUE(store->delete_token().ok());
  auto read = store->read_token();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::nullopt);
}

TEST(SecretStoreFallback, EachStoreHasItsOwnMemory) {
  ASSERT_TRUE(make_secret_credential_store()->store_token("t").ok());
  auto read = make_secret_credential_store()->read_token();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::nullopt);
}

}  // namespace
}  // namespace quillbox::platform::linux_os
