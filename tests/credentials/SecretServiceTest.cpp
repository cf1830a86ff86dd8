#include "credentials/Credentials.h"
#include "credentials/FileBackend.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

// Runs inside the private session bus with a GNOME keyring that with-keyring.sh starts.
TEST(SecretService, RoundTripAndIndependenceFromTheFile)
{
    ASSERT_NE(std::getenv("QUILL_REAL_SECRET_SERVICE"), nullptr) << "run through tests/credentials/with-keyring.sh";
    ScopedEnv env("ZVK_CREDENTIAL_STORE", std::nullopt);
    EXPECT_EQ(*cred_read(AI_CREDENTIAL_SERVICE, "provider:never"), std::nullopt);
    ASSERT_TRUE(cred_delete(AI_CREDENTIAL_SERVICE, "provider:never"));
    auto written = cred_write(AI_CREDENTIAL_SERVICE, "u1::provider:p1", "sk-密钥");
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(cred_write(AI_CREDENTIAL_SERVICE, "u1::provider:p1", "sk-second"));
    EXPECT_EQ(*cred_read(AI_CREDENTIAL_SERVICE, "u1::provider:p1"), "sk-second");
    EXPECT_EQ(*cred_read(AI_CREDENTIAL_SERVICE, "u2::provider:p1"), std::nullopt);
    {
        FileBackend backend;
        EXPECT_EQ(*cred_read(AI_CREDENTIAL_SERVICE, "u1::provider:p1"), std::nullopt);
    }
    ASSERT_TRUE(cred_delete(AI_CREDENTIAL_SERVICE, "u1::provider:p1"));
    EXPECT_EQ(*cred_read(AI_CREDENTIAL_SERVICE, "u1::provider:p1"), std::nullopt);
}
