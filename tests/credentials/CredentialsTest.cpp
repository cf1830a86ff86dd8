#include "credentials/Credentials.h"
#include "credentials/FileBackend.h"
#include "data_scope/DataScope.h"
#include "platform/SecretStore.h"
#include "support/TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// A secret store that fails in a chosen way, for the error texts of the keychain backend.
class FailingStore final : public Platform::SecretStore {
public:
    explicit FailingStore(Failure failure, std::optional<std::string> stored = std::nullopt)
        : m_failure(std::move(failure))
        , m_stored(std::move(stored))
    {
    }
    Outcome<std::optional<std::string>> read(std::string_view, std::string_view) override
    {
        if (m_stored)
            return m_stored;
        return std::unexpected(m_failure);
    }
    Outcome<void> write(std::string_view, std::string_view, std::string_view) override
    {
        return std::unexpected(m_failure);
    }
    Outcome<void> remove(std::string_view, std::string_view) override { return std::unexpected(m_failure); }

private:
    Failure m_failure;
    std::optional<std::string> m_stored;
};

struct InstalledStore {
    explicit InstalledStore(std::unique_ptr<Platform::SecretStore> store)
    {
        Platform::set_default_secret_store(std::move(store));
    }
    ~InstalledStore() { Platform::set_default_secret_store(nullptr); }
};

} // namespace

TEST(CredentialBackend, SelectedByTheEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        bool file;
    };
    Case const cases[] = {
        { std::nullopt, false },
        { "file", true },
        { "  FILE\t", true },
        { "files", false },
        { "", false },
        { "keychain", false },
    };
    for (auto const& c : cases) {
        ScopedEnv env("ZVK_CREDENTIAL_STORE", c.value);
        EXPECT_EQ(credential_backend_is_file(), c.file) << c.value.value_or("(unset)");
    }
    ScopedHome home;
    ScopedEnv blank("ZVK_CREDENTIAL_FILE", std::string("   "));
    EXPECT_EQ(dev_credentials_path(), home.home() / ".config/com.brackenfel.quillstrand/dev-credentials.json");
}

TEST(CredentialFile, RoundTripsAndWritingForm)
{
    FileBackend backend;
    EXPECT_EQ(*cred_read(MAIL_CREDENTIAL_SERVICE, "imap:a1"), std::nullopt);
    ASSERT_TRUE(cred_delete(MAIL_CREDENTIAL_SERVICE, "imap:a1"));
    EXPECT_FALSE(fs::exists(backend.file()));

    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "imap:a1", "first"));
    struct stat info { };
    ASSERT_EQ(::stat(backend.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "imap:a1", "秘密"));
    ASSERT_TRUE(cred_write("ab", "c", "x"));
    ASSERT_TRUE(cred_write("a", "bc", "y"));
    EXPECT_EQ(*cred_read(MAIL_CREDENTIAL_SERVICE, "imap:a1"), "秘密");
    EXPECT_EQ(*cred_read("ab", "c"), "x");
    EXPECT_EQ(*cred_read("a", "bc"), "y");
    EXPECT_EQ(read_text(backend.file()),
        "{\n  \"1:abc\": \"y\",\n  \"26:com.brackenfel.quillstrandimap:a1\": \"秘密\",\n  \"2:abc\": \"x\"\n}");

    // Deleting an absent pair leaves the file untouched.
    auto before = fs::last_write_time(backend.file());
    ASSERT_TRUE(cred_delete("nobody", "nothing"));
    EXPECT_EQ(fs::last_write_time(backend.file()), before);
    ASSERT_TRUE(cred_delete("ab", "c"));
    ASSERT_TRUE(cred_delete("a", "bc"));
    ASSERT_TRUE(cred_delete(MAIL_CREDENTIAL_SERVICE, "imap:a1"));
    EXPECT_EQ(read_text(backend.file()), "{}");
}

TEST(CredentialFile, CorruptFileFailsEveryOperationAndStaysAsItWas)
{
    for (std::string content : { R"(["a"])", R"({"k": 1})", "not json", R"({"k":"a","k":"b"})" }) {
        FileBackend backend;
        write_text(backend.file(), content);
        auto read = cred_read("s", "a");
        ASSERT_FALSE(read) << content;
        EXPECT_EQ(read.error().kind(), Error::Kind::Invalid);
        EXPECT_EQ(read.error().to_string().rfind("开发构建的凭证文件读不了（", 0), 0u) << read.error().to_string();
        EXPECT_NE(
            read.error().to_string().find("）。删掉它再重新填一次：" + backend.file().string()), std::string::npos);
        EXPECT_FALSE(cred_write("s", "a", "x"));
        EXPECT_FALSE(cred_delete("s", "a"));
        EXPECT_EQ(read_text(backend.file()), content);
    }
}

TEST(CredentialFile, CorruptFileErrorsNameTheFileAndThePositionOnly)
{
    // Cut off inside a secret, a bad escape inside a secret, a secret outside quotes: the text read stays out.
    for (std::string content : { R"({"9:s-mail":"sk-live-0123456789)", R"({"9:s-mail":"sk-live-\q01"})",
             R"({"9:s-mail":sk-live-0123})", "{\"9:s-mail\":\"sk-live-\x01\"}" }) {
        FileBackend backend;
        write_text(backend.file(), content);
        auto read = cred_read("s", "a");
        ASSERT_FALSE(read) << content;
        auto text = read.error().to_string();
        EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
        EXPECT_NE(text.find("line 1, column "), std::string::npos) << text;
        EXPECT_NE(text.find(backend.file().string()), std::string::npos) << text;
    }
}

TEST(CredentialFile, ScopedAccountNames)
{
    set_active_account_id(std::nullopt);
    EXPECT_EQ(scoped_credential_account("imap:a1"), "imap:a1");
    set_active_account_id("u7");
    EXPECT_EQ(scoped_credential_account("imap:a1"), "u7::imap:a1");
    set_active_account_id("_guest");
    EXPECT_EQ(scoped_credential_account("provider:x"), "_guest::provider:x");
    set_active_account_id(std::nullopt);
}

TEST(KeychainBackend, FailuresCarryCodes)
{
    ScopedEnv env("ZVK_CREDENTIAL_STORE", std::nullopt);
    {
        InstalledStore store(std::make_unique<FailingStore>(Platform::SecretStore::Failure { true, "no bus" }));
        auto read = cred_read("s", "a");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), Error::Kind::Invalid);
        EXPECT_EQ(read.error().to_string(),
            "\x01"
            "cred.open|Couldn't access platform secure storage: no bus\x01"
            "打开系统钥匙串失败：Couldn't access platform secure storage: no bus");
    }
    {
        InstalledStore store(std::make_unique<FailingStore>(Platform::SecretStore::Failure { false, "denied" }));
        EXPECT_EQ(cred_read("s", "a").error().to_string(),
            "\x01"
            "cred.read|Platform secure storage failure: denied\x01"
            "读取系统钥匙串失败：Platform secure storage failure: denied");
        EXPECT_EQ(cred_write("s", "a", "x").error().to_string(),
            "\x01"
            "cred.write|Platform secure storage failure: denied\x01"
            "写入系统钥匙串失败：Platform secure storage failure: denied");
        EXPECT_EQ(cred_delete("s", "a").error().to_string(),
            "\x01"
            "cred.delete|Platform secure storage failure: denied\x01"
            "删除系统钥匙串条目失败：Platform secure storage failure: denied");
    }
    {
        InstalledStore store(
            std::make_unique<FailingStore>(Platform::SecretStore::Failure {}, std::string("\xff\xfe")));
        EXPECT_EQ(cred_read("s", "a").error().to_string(),
            "\x01"
            "cred.read|Data is not UTF-8 encoded\x01"
            "读取系统钥匙串失败：Data is not UTF-8 encoded");
    }
}
