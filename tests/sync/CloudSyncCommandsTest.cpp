// mail_sync_unlock and mail_cloud_sync_now through the command bridge, with the credential store's development
// file and the fake cloud service.
#include "mail/CloudSyncCommands.h"
#include "accounts/Session.h"
#include "common/Crypto.h"
#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "support/CommandFixture.h"
#include "sync/FakeCloud.h"
#include "sync/SyncTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>

using namespace Quill;
using namespace Quill::Testing;

namespace {

FakeCloud* g_cloud = nullptr;

CloudSyncOptions options_for(std::string base)
{
    CloudSyncOptions options;
    options.cloud.base = std::move(base);
    options.cloud.connect_timeout = std::chrono::milliseconds(1000);
    options.cloud.timeout = std::chrono::milliseconds(5000);
    options.kdf.cost = 1024;
    return options;
}

void register_reachable(CommandRegistry& registry)
{
    register_cloud_sync_commands(registry, options_for(g_cloud->url("")));
}

void register_unreachable(CommandRegistry& registry)
{
    register_cloud_sync_commands(registry, options_for("http://127.0.0.1:9"));
}

class CloudSyncCommandsBase : public CommandFixture {
protected:
    using CommandFixture::CommandFixture;

    static void SetUpTestSuite() { g_cloud = new FakeCloud; }
    static void TearDownTestSuite()
    {
        delete g_cloud;
        g_cloud = nullptr;
    }

    void sign_in(std::string token)
    {
        g_cloud->post("/__token", Json { { "token", token } });
        ASSERT_TRUE(accounts_session_save(app, { std::move(token), { "u1", "me@example.org", "me" }, 0 }));
    }
    std::string sync_log() const { return read_text(*resolve_app_data_dir(app.paths()) / "mail-sync.log"); }
    std::size_t requests() const { return g_cloud->requests().size(); }
    std::size_t put_count() const
    {
        auto all = g_cloud->requests();
        return std::count_if(all.begin(), all.end(), [](Json const& request) { return request["method"] == "PUT"; });
    }

    NoProxyEnv proxy;
    ScopedHome home;
    TempDir secrets;
    ScopedEnv store { "ZVK_CREDENTIAL_STORE", "file" };
    ScopedEnv file { "ZVK_CREDENTIAL_FILE", (secrets / "credentials.json").string() };
};

class CloudSyncCommands : public CloudSyncCommandsBase {
protected:
    CloudSyncCommands()
        : CloudSyncCommandsBase({ register_reachable })
    {
    }
};

class CloudSyncCommandsOffline : public CloudSyncCommandsBase {
protected:
    CloudSyncCommandsOffline()
        : CloudSyncCommandsBase({ register_unreachable })
    {
    }
};

} // namespace

TEST_F(CloudSyncCommands, WithoutSessionOrKey)
{
    auto before = requests();
    EXPECT_EQ(call("mail_sync_unlock", { { "password", "correct horse" } }), 0);
    EXPECT_NE(sync_log().find("] mail_sync_unlock 跳过：本机没有登录会话\n"), std::string::npos);
    EXPECT_EQ(refusal("mail_cloud_sync_now"),
        ui_error_string("mail.sync.notLoggedIn", {}, "这台还没有登录账号，数据同步走的是登录态，先登录再点"));
    sign_in("cmd-locked");
    EXPECT_EQ(refusal("mail_cloud_sync_now"),
        ui_error_string("mail.sync.locked", {}, "这台还没拿到同步密钥（登录过一次才会拿到），退出重登一次再试"));
    EXPECT_EQ(requests(), before);
}

TEST_F(CloudSyncCommands, UnlockThenSyncNow)
{
    sign_in("cmd-main");
    raw().execute("INSERT INTO note (uid, title, body, created_at, updated_at, rev) VALUES ('n1', 't', 'b', 1, 1, 1)");
    EXPECT_EQ(call("mail_sync_unlock", { { "password", "wrong-but-first" } }), 0);
    EXPECT_TRUE(cred_read(SYNC_CREDENTIAL_SERVICE, "dek").value_or(std::nullopt).has_value());
    EXPECT_EQ(call("mail_cloud_sync_now"), 0);
    EXPECT_NE(sync_log().find("] 手动同步完成：从云端补进 0 条，已推送\n"), std::string::npos) << sync_log();

    // Another device's password does not open this account's key: the sign-in still answers 0.
    EXPECT_TRUE(cred_write(SYNC_CREDENTIAL_SERVICE, "dek", base64_encode(std::string(32, 'k'))));
    EXPECT_EQ(call("mail_sync_unlock", { { "password", "another password" } }), 0);
    auto bad = ui_error_string(
        "sync.bad_password", {}, "解不开云端那份配置：多半是账号密码改过了。用当前密码重新登录一次即可重新同步。");
    EXPECT_NE(sync_log().find("] 登录后解锁失败：" + bad + "\n"), std::string::npos) << sync_log();

    // A coded engine error passes through unchanged: the stored key no longer opens the cloud copy, so the pull
    // fails and the push stops before uploading, which the line says instead of a push.
    auto uploads = put_count();
    EXPECT_EQ(refusal("mail_cloud_sync_now"), bad);
    EXPECT_EQ(put_count(), uploads);
    EXPECT_NE(sync_log().find("] 手动同步：没有上传（云端那份读不懂，为免覆盖没有上传），拉取失败（" + bad + "）\n"),
        std::string::npos)
        << sync_log();
    EXPECT_EQ(sync_log().find("手动同步：推送成功"), std::string::npos) << sync_log();
}

TEST_F(CloudSyncCommandsOffline, BothStepsFail)
{
    sign_in("cmd-offline");
    ASSERT_TRUE(cred_write(SYNC_CREDENTIAL_SERVICE, "dek", base64_encode(std::string(32, 'k'))));
    ASSERT_TRUE(cred_write(SYNC_CREDENTIAL_SERVICE, "salt", base64_encode("salt")));
    auto answer = refusal("mail_cloud_sync_now");
    auto separator = answer.find("；\x01");
    ASSERT_NE(separator, std::string::npos) << answer;
    EXPECT_TRUE(answer.starts_with("\x01sync.fetch|")) << answer;
    // libcurl writes the time a refused connection took ("after 5 ms"): the two steps may differ only there.
    auto without_times
        = [](std::string const& text) { return std::regex_replace(text, std::regex(R"(after \d+ ms)"), "after ms"); };
    EXPECT_EQ(without_times(answer.substr(separator + std::string_view("；").size())),
        without_times(answer.substr(0, separator)));
    auto log = sync_log();
    EXPECT_NE(log.find("] 手动同步：两头都失败（" + answer + "）\n"), std::string::npos) << log;
}

TEST(SyncCodedError, PassesUiStringsAndWrapsOthers)
{
    auto coded = ui_error_string("sync.fetch", { "x" }, "读取云端配置失败：x");
    EXPECT_EQ(sync_coded_error("sync.pullFailed", "从云端拉取失败", Error::remote(coded)), coded);
    EXPECT_EQ(sync_coded_error("sync.pushFailed", "推送本机改动失败", Error::sqlite(5, "database is locked")),
        ui_error_string("mail.sync.pushFailed", { "数据库错误：database is locked" },
            "推送本机改动失败：数据库错误：database is locked"));
}
