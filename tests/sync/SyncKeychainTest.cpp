#include "credentials/Credentials.h"
#include "support/TestSupport.h"
#include "sync/SyncKeys.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

// Run by ctest inside a private session bus with an unlocked GNOME keyring (tests/credentials/with-keyring.sh).
TEST(SyncSecretService, KeysRoundTrip)
{
    ScopedEnv env("ZVK_CREDENTIAL_STORE", std::nullopt);
    CredentialSyncKeyStore store;
    EXPECT_STREQ(store.backend_name(), "keychain");
    auto absent = sync_read_dek(store);
    ASSERT_TRUE(absent) << absent.error().to_string();
    EXPECT_FALSE(absent->has_value());
    SyncKey dek(std::string(32, 'z'));
    std::vector<std::string> lines;
    sync_store_keys(store, dek, "salt", [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
    auto read = sync_read_dek(store);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->value(), dek);
    EXPECT_EQ(sync_read_local_salt(store), "salt");
}
