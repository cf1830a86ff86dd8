// Mail passwords and AI keys between two devices run as two processes of tests/sync/syncdev, each with its own
// credential file, against the fake cloud service.
#include "support/TestSupport.h"
#include "sync/FakeCloud.h"
#include "sync/SyncTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class Device {
public:
    Device(FakeCloud& cloud, std::string name)
        : m_cloud(cloud)
        , m_name(std::move(name))
    {
    }

    // The command's JSON answer, or a JSON text that says what went wrong.
    Json run(std::string const& command)
    {
        auto line = fmt::format("env ZVK_CREDENTIAL_STORE=file ZVK_CREDENTIAL_FILE='{}' NO_PROXY='*' no_proxy='*' '{}' "
                                "--data '{}' --server '{}' --token tok {} 2>>'{}'",
            (m_dir / "credentials.json").string(), QUILL_BINARY_DIR "/tests/sync/syncdev", m_dir.path().string(),
            m_cloud.url(""), command, (m_dir / "stderr.log").string());
        auto output = command_output(line);
        auto parsed = parse_json_strict(output);
        EXPECT_TRUE(parsed) << m_name << " " << command << ": " << output;
        return parsed ? *parsed : Json(output);
    }

    Json dump() { return run("dump"); }

private:
    FakeCloud& m_cloud;
    std::string m_name;
    TempDir m_dir;
};

} // namespace

TEST(SyncSecrets, TravelNeverOverwriteAndFollowTombstones)
{
    NoProxyEnv proxy;
    FakeCloud cloud;
    cloud.post("/__token", Json { { "token", "tok" } });
    Device a(cloud, "A");
    Device b(cloud, "B");

    a.run("add-mail m1 shared@example.org pw-from-a");
    a.run("add-mail m2 only-a@example.org pw-only-a");
    a.run("add-ai https://api.example/v1/ model-a key-from-a");
    EXPECT_EQ(a.run("unlock 'correct horse'"), 0);

    // B has the shared account with a password of its own: it stays; the rest arrives with its secrets.
    b.run("add-mail local1 SHARED@example.org pw-local-b");
    EXPECT_EQ(b.run("unlock 'correct horse'"), 2);
    auto dumped = b.dump();
    ASSERT_EQ(dumped["mail"].size(), 2u) << dumped.dump();
    std::map<std::string, std::string> passwords;
    for (auto const& account : dumped["mail"])
        passwords[account["address"]] = account["password"];
    EXPECT_EQ(passwords["SHARED@example.org"], "pw-local-b");
    EXPECT_EQ(passwords["only-a@example.org"], "pw-only-a");
    ASSERT_EQ(dumped["ai"].size(), 1u);
    EXPECT_EQ(dumped["ai"][0]["key"], "key-from-a");
    EXPECT_EQ(dumped["ai"][0]["active"], true);
    // A's own secrets are still A's.
    EXPECT_EQ(a.dump()["mail"][0]["password"], "pw-from-a");

    // Removed on A: gone from B after A's push and B's pull.
    a.run("remove-mail m2");
    a.run("remove-ai https://api.example/v1 model-a");
    EXPECT_EQ(a.run("push"), 5) << "stored";
    EXPECT_EQ(b.run("pull"), 1) << "one account removed";
    dumped = b.dump();
    EXPECT_EQ(dumped["mail"].size(), 1u) << dumped.dump();
    EXPECT_TRUE(dumped["ai"].empty()) << dumped.dump();

    // Re-added on A: the AI service comes back with the next merge, the account one merge later.
    a.run("add-mail m3 only-a@example.org pw-again");
    a.run("add-ai https://api.example/v1 model-a key-again");
    EXPECT_EQ(a.run("push"), 5);
    EXPECT_EQ(b.run("pull"), 1);
    dumped = b.dump();
    EXPECT_EQ(dumped["mail"].size(), 1u) << dumped.dump();
    ASSERT_EQ(dumped["ai"].size(), 1u);
    EXPECT_EQ(dumped["ai"][0]["key"], "key-again");
    EXPECT_EQ(b.run("pull"), 1);
    dumped = b.dump();
    ASSERT_EQ(dumped["mail"].size(), 2u) << dumped.dump();
    for (auto const& account : dumped["mail"])
        passwords[account["address"]] = account["password"];
    EXPECT_EQ(passwords["only-a@example.org"], "pw-again");
}
