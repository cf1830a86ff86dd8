// The drivers, rounds, loops and unlock against the fake cloud service, two or three simulated devices in one
// process, each with its own database, key entries, dirty flag and log.
#include "accounts/CloudApi.h"
#include "commands_decl/AppDb.h"
#include "common/SyncDirty.h"
#include "feed/FeedStore.h"
#include "mail/Account.h"
#include "sync/SyncWorkFixture.h"
#include "workflow/Executor.h"

#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <latch>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Devices of one account share it: the second can unwrap the first one's data key only with the
// same password.
constexpr char const* PASSWORD = "correct horse";

// Each token registered here acts as an account of its own, which is how table-driven tests give
// every case an empty cloud record.
void known_token(FakeCloud& cloud, std::string const& token)
{
    cloud.post("/__token", Json { { "token", token } });
}

// Returns what the unlock brought in from the cloud, 0 for a first device, or -1 on failure. The
// failure is recorded without stopping the caller, so a comparison with the expected count fails
// as well.
std::int64_t unlocked(CloudDevice& device, std::string_view password = PASSWORD)
{
    auto result = sync_unlock(device.env, password, *device.session);
    EXPECT_TRUE(result) << result.error().to_string();
    return result.value_or(-1);
}

// Yields -1 both when the request fails and when the record carries no version, so neither can be
// mistaken for a real version.
std::int64_t cloud_version(FakeCloud& cloud, std::string const& token)
{
    auto answer = cloud_api_request(
        CloudApiSettings { .base = cloud.url(""), .body_limit = std::nullopt, .stall = std::nullopt }, "GET",
        SYNC_CONFIG_PATH, std::nullopt, token);
    return answer ? answer->data["config"].value("version", std::int64_t(-1)) : -1;
}

// The notes of the cloud document, by title.
std::vector<std::string> cloud_note_titles(FakeCloud& cloud, std::string const& token, SyncKey const& dek)
{
    // The document is encrypted in the cloud, so the fake service needs the account's data key to
    // show its content.
    auto document = Json::parse(cloud.inspect(token, dek));
    std::vector<std::string> titles;
    for (auto const& note : document["notes"])
        titles.push_back(note["title"].get<std::string>());
    // Sorted so that the comparisons depend on which notes are there and not on their order in the
    // document.
    std::sort(titles.begin(), titles.end());
    return titles;
}

std::vector<std::string> note_titles(CloudDevice const& device)
{
    // Skips deleted notes and sorts by title, so the result compares directly with a cloud title
    // list. A failed query reads as an empty list, which shows up as a mismatch in the tests that
    // expect titles.
    auto rows = device.db().query_all("SELECT title FROM note WHERE deleted_at IS NULL ORDER BY title",
        [](Statement& row) { return row.column_text(0); });
    return rows.value_or(std::vector<std::string> {});
}

std::string closed_port_url()
{
    // Nothing is expected to listen on this loopback port, so a request fails quickly without
    // leaving the machine.
    return "http://127.0.0.1:9";
}

} // namespace

// The cloud service every test of the rounds talks to, reached without a proxy and knowing the token "tok".
class CloudTest : public ::testing::Test {
protected:
    CloudTest() { known_token(cloud, "tok"); }

    // A device that has already synchronised once: one note saved, then unlocked.
    static void unlocked_with(CloudDevice& device, std::string const& title)
    {
        // Saved before the unlock, because the unlock does the first upload itself and should
        // carry this note.
        device.add_note(title);
        unlocked(device);
    }

    // Declared before `cloud`, so it is constructed before the service and destroyed after it.
    NoProxyEnv proxy;
    FakeCloud cloud;
};

using SyncUnlock = CloudTest;
using SyncRounds = CloudTest;
using SyncLoops = CloudTest;

// Walks one account through its versions: A creates the key and version 1, B adopts that key and
// uploads version 2, C fails on the password without leaving a trace, and A's next push makes
// version 3.
TEST_F(SyncUnlock, FirstDeviceSecondDeviceAndWrongPassword)
{
    CloudDevice a(cloud);
    a.add_note("A1");
    a.add_note("A2");
    EXPECT_EQ(unlocked(a), 0);
    auto puts = puts_of(cloud);
    ASSERT_EQ(puts.size(), 1u);
    // Zero means that A expects no record to exist yet. B's upload further down names 1, the
    // version that A's upload produced.
    EXPECT_EQ(puts[0]["ifVersion"], 0);
    EXPECT_EQ(cloud_note_titles(cloud, "tok", a.dek()), (std::vector<std::string> { "A1", "A2" }));
    EXPECT_EQ(a.keys->entries.at(SYNC_OWNER_ACCOUNT), "u1");
    EXPECT_TRUE(a.has_line("unlock：已上传（邮箱 0 / 订阅 0 / AI 0 / 便签 2 / 计划 0 / 项目 0 / 文档 0）"));
    EXPECT_FALSE(a.dirty->get());

    CloudDevice b(cloud);
    b.add_note("B1");
    // Counts A1 and A2, which came from the cloud; B's own note is not part of the number.
    EXPECT_EQ(unlocked(b), 2);
    EXPECT_EQ(note_titles(b), (std::vector<std::string> { "A1", "A2", "B1" }));
    EXPECT_EQ(b.dek(), a.dek());
    EXPECT_EQ(b.count_events(SYNC_APPLIED_EVENT), 1);
    puts = puts_of(cloud);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1]["ifVersion"], 1);
    // B has to derive its wrapping key from the salt already in the cloud. A fresh salt would give
    // another wrapping key, and A's wrapped data key would not open with it.
    EXPECT_EQ(puts[1]["salt"], puts[0]["salt"]);

    CloudDevice c(cloud);
    c.add_note("C1");
    auto wrong = sync_unlock(c.env, "wrong password", *c.session);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(code_of(wrong.error()), "sync.bad_password");
    // Nothing may be stored on a wrong password: a leftover key entry would look like a finished
    // unlock to the later rounds.
    EXPECT_TRUE(c.keys->entries.empty());
    EXPECT_EQ(puts_of(cloud).size(), 2u);

    // A's next round merges B's note before it uploads: both sides and the cloud hold the union.
    a.dirty->mark();
    // A still knows only A1 and A2 when this starts. The round fetches version 2, merges B1 into
    // A's database and then uploads all three.
    auto round = sync_push_round(a.env, *a.session);
    ASSERT_TRUE(round) << round.error().to_string();
    EXPECT_EQ(*round, PushRound::Stored);
    EXPECT_EQ(note_titles(a), (std::vector<std::string> { "A1", "A2", "B1" }));
    EXPECT_EQ(cloud_note_titles(cloud, "tok", a.dek()), (std::vector<std::string> { "A1", "A2", "B1" }));
    // One version each for A's unlock, B's unlock and the push round; C's failed attempt added
    // none.
    EXPECT_EQ(cloud_version(cloud, "tok"), 3);
}

TEST_F(SyncUnlock, PasswordLengths)
{
    struct Case {
        std::string password;
        bool accepted;
    };
    // Surrounding blanks do not count towards the minimum of six: " 12345" has six characters and
    // is still refused. The limit is measured in bytes, since the two Chinese characters take six
    // bytes in UTF-8 and pass. The last row shows that a password of 1 MiB is accepted too.
    Case const cases[] = {
        { "12345", false },
        { " 12345", false },
        { "12345 ", false },
        { "密码", true },
        { std::string(1 << 20, 'p'), true },
    };
    int index = 0;
    for (auto const& c : cases) {
        auto token = fmt::format("len-{}", index++);
        known_token(cloud, token);
        CloudDevice device(cloud, token);
        // Taken after the token is registered, so that only the unlock itself can change the
        // number.
        auto requests = cloud.requests().size();
        // A password that is too short is a skipped unlock and not an error, so both kinds of case
        // return 0. What tells them apart is the key entry, the log line and the request count.
        EXPECT_EQ(unlocked(device, c.password), 0);
        if (c.accepted) {
            EXPECT_TRUE(device.keys->entries.contains(SYNC_DEK_ACCOUNT)) << c.password.size();
            continue;
        }
        // Compares the whole log, so a refused password must produce this line and no other.
        EXPECT_EQ(device.lines, std::vector<std::string> { "unlock 跳过：密码不足 6 位" }) << c.password;
        EXPECT_EQ(cloud.requests().size(), requests);
        EXPECT_TRUE(device.keys->entries.empty());
    }
}

TEST_F(SyncUnlock, CloudSaltNotBase64StoresAndUploadsNothing)
{
    CloudDevice a(cloud);
    unlocked_with(a, "A1");
    // The result has two layers: the outer one says that the request worked, the inner one that
    // the account has a record.
    auto fetched = sync_fetch_remote(a.env, "tok");
    ASSERT_TRUE(fetched && *fetched);
    // Puts A's record back with only the salt replaced. The wrapped key and payload stay intact,
    // so the failure below can come from nothing but the salt.
    cloud.post("/__record",
        Json { { "token", "tok" },
            { "config",
                { { "salt", "not base64!" }, { "wrappedKey", (*fetched)->wrapped_key },
                    { "payload", (*fetched)->payload }, { "version", (*fetched)->version } } } });
    CloudDevice b(cloud);
    b.add_note("B1");
    auto result = sync_unlock(b.env, PASSWORD, *b.session);
    ASSERT_FALSE(result);
    // An undecodable salt is reported with the same code as a wrong password, not as a corrupt
    // document.
    EXPECT_EQ(code_of(result.error()), "sync.bad_password");
    EXPECT_TRUE(b.keys->entries.empty());
    // The one PUT is A's own; B must not repair the record by uploading over it.
    EXPECT_EQ(puts_of(cloud).size(), 1u);
    EXPECT_EQ(note_titles(b), std::vector<std::string> { "B1" });
}

TEST_F(SyncUnlock, TwoNewDevicesAtOnceEndWithOneKey)
{
    CloudDevice a(cloud);
    CloudDevice b(cloud);
    a.add_note("A1");
    b.add_note("B1");
    // The service holds PUTs back until two have arrived. Both devices have therefore found no
    // record and made a key of their own before either upload is accepted, which is the race under
    // test.
    cloud.post("/__barrier", Json { { "count", 2 } });
    // Each thread writes a variable of its own, and both are read only after the joins.
    ErrorOr<std::int64_t> first = 0, second = 0;
    std::thread one([&] { first = sync_unlock(a.env, PASSWORD, *a.session); });
    std::thread two([&] { second = sync_unlock(b.env, PASSWORD, *b.session); });
    one.join();
    two.join();
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    ASSERT_TRUE(a.keys->entries.contains(SYNC_DEK_ACCOUNT));
    ASSERT_TRUE(b.keys->entries.contains(SYNC_DEK_ACCOUNT));
    // One upload wins; the other device has to discard the key it made and take over the winner's.
    // Two different keys would leave each device unable to read what the other uploads.
    EXPECT_EQ(a.dek(), b.dek());
    // The salt has to follow the key, because the wrapped key in the cloud opens only with the
    // salt it was made with.
    EXPECT_EQ(a.keys->entries.at(SYNC_SALT_ACCOUNT), b.keys->entries.at(SYNC_SALT_ACCOUNT));
    // The loser merged the winner's document and uploaded the union; the winner gets it with its next pull.
    EXPECT_EQ(cloud_note_titles(cloud, "tok", a.dek()), (std::vector<std::string> { "A1", "B1" }));
    for (auto* device : { &a, &b }) {
        auto pulled = sync_pull(device->env, *device->session);
        ASSERT_TRUE(pulled) << pulled.error().to_string();
        EXPECT_EQ(note_titles(*device), (std::vector<std::string> { "A1", "B1" }));
    }
}

TEST_F(SyncUnlock, ANewKeyThatEndsUnstoredIsAFailureThatSaysSo)
{
    // Each case makes the account's first data key and then cannot upload its wrap, so the key is not stored: the
    // unlock must not answer success, because the push rounds would then find no key until the next sign-in.
    Json const no_record = { { "status", 404 }, { "body", { { "error", "not_found" } } } };
    Json const clash = { { "status", 409 }, { "body", { { "error", "version_conflict" } } } };
    // A successful answer whose wrapped key is not the one this device made, as if another device
    // had been first.
    Json const other_wrap = { { "status", 200 },
        { "body", { { "config", { { "salt", "c2FsdA==" }, { "wrappedKey", "b3RoZXI=" }, { "version", 1 } } } } } };
    // There is a payload but no wrapped key. The device cannot recover the old key, so it makes a
    // new one, and that one cannot open the payload.
    Json const unreadable_record
        = { { "salt", "" }, { "wrappedKey", "" }, { "payload", "c2VhbGVk" }, { "version", 1 } };
    struct Case {
        char const* name;
        bool has_note;
        // Null: no record.
        Json record;
        // Canned answers for the coming requests, in order; with an empty array the service
        // answers from its record.
        Json script;
    };
    // The first two rows fail on the payload of the record, without and with a note on the device.
    // The third has both upload attempts answered with a version conflict. The fourth repeats "no
    // record, then another device's wrap" three times.
    Case const cases[] = {
        { "device empty, the cloud holds content", false, unreadable_record, Json::array() },
        { "merge before the upload refused", true, unreadable_record, Json::array() },
        { "second clash", true, Json(), Json::array({ no_record, no_record, clash, no_record, clash }) },
        { "another device keeps winning the first key", true, Json(),
            Json::array({ no_record, other_wrap, no_record, other_wrap, no_record, other_wrap }) },
    };
    int index = 0;
    for (auto const& c : cases) {
        auto token = fmt::format("unstored-{}", index++);
        known_token(cloud, token);
        if (!c.record.is_null())
            cloud.post("/__record", Json { { "token", token }, { "config", c.record } });
        CloudDevice device(cloud, token);
        if (c.has_note)
            device.add_note("n");
        if (!c.script.empty())
            cloud.post("/__script", Json { { "answers", c.script } });
        auto result = sync_unlock(device.env, PASSWORD, *device.session);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), Error::Kind::Conflict) << c.name;
        EXPECT_TRUE(result.error().to_string().starts_with("同步密钥没有存下：")) << result.error().to_string();
        // A key that exists only on this device must not stay behind: a later round would encrypt
        // with it, and no other device could read the result.
        EXPECT_FALSE(device.keys->entries.contains(SYNC_DEK_ACCOUNT)) << c.name;
        EXPECT_TRUE(device.has_line("unlock：新的数据密钥没有存下（")) << c.name;
    }
}

TEST_F(SyncUnlock, GuestAccountsAdoptedOnlyIntoAnAccountWithoutAny)
{
    SyncDevice guest;
    // Gives the guest three connectors: two mail accounts and one of kind http_api. The feed below
    // makes four, of which only the mail accounts and the feed are expected to be adopted.
    guest.exec(
        "INSERT INTO connector (id, kind, display_name, config_json, secret_ref, enabled, created_at, "
        "mail_backend) VALUES ('m1', 'imap', '工作', '{}', 'imap:m1', 1, 5, 'imap'), "
        "('m2', 'imap', '私人', '{}', NULL, 0, 6, 'gmail'), ('http', 'http_api', 'x', '{}', NULL, 1, 7, 'imap')");
    ASSERT_TRUE(subscribe_feed_url(guest.db(), "https://example.org/feed.xml", "", "", 8));

    struct Case {
        char const* name;
        bool own_feed;
        bool active_is_guest;
        std::int64_t adopted;
    };
    Case const cases[] = {
        { "account without connectors", false, false, 3 },
        { "account with a feed", true, false, 0 },
        { "guest scope itself", false, true, 0 },
    };
    for (auto const& c : cases) {
        // Builds a distinct token for each row: 3 * 10 gives "guest-30", the own feed gives
        // "guest-1" and the guest scope gives "guest-2". No row meets a record that another one
        // uploaded.
        auto token = fmt::format("guest-{}", c.adopted * 10 + (c.own_feed ? 1 : 0) + (c.active_is_guest ? 2 : 0));
        known_token(cloud, token);
        CloudDevice device(cloud, token);
        device.guest_path = guest.path();
        if (c.own_feed) {
            // A single connector of the account's own is enough to switch adoption off; the
            // guest's entries are not mixed into an account already in use.
            ASSERT_TRUE(subscribe_feed_url(device.db(), "https://own.example/feed", "", ""));
        }
        // Makes the account's path equal to the guest's path, the case in which adopting would
        // copy a database into itself.
        if (c.active_is_guest)
            device.env.account_db_path = [&]() -> Result<std::string> { return guest.path().string(); };
        device.add_note("n");
        unlocked(device);
        // Matches the guest's two mail ids and its feed on example.org. The account's own feed is
        // on own.example and does not count.
        EXPECT_EQ(device.scalar("SELECT count(*) FROM connector WHERE id IN ('m1', 'm2') OR config_json LIKE "
                                "'%example.org%'"),
            c.adopted)
            << c.name;
        // For the rows with 0 this looks for a line saying 0 and expects none: adopting nothing is
        // not logged.
        EXPECT_EQ(device.has_line(fmt::format("已把游客目录里的 {} 条邮箱/订阅并进当前账号", c.adopted)), c.adopted > 0)
            << c.name;
        if (c.adopted) {
            // The adopted row gets the device's clock, 1700000000000, as its creation time and not
            // the guest's 6. The missing secret reference stays null, shown as "-", and the mail
            // backend is kept.
            EXPECT_EQ(device.text("SELECT visibility_mode || '/' || created_at || '/' || coalesce(secret_ref, '-') "
                                  "|| '/' || mail_backend FROM connector WHERE id = 'm2'"),
                "global/1700000000000/-/gmail");
            EXPECT_TRUE(device.has_line("（并进 3 条）"));
        }
    }
    // Adoption copies: the guest database still has its four connectors, whatever the rows above
    // did.
    EXPECT_EQ(guest.scalar("SELECT count(*) FROM connector"), 4);
}

// Stored keys belong to the user recorded as their owner. After a switch from u1 to u2 they count
// as no key at all; otherwise the first person's notes would be encrypted with the first person's
// key and uploaded into the second person's record.
TEST_F(SyncRounds, KeysOfAnotherAccountUploadNothing)
{
    CloudDevice device(cloud);
    unlocked_with(device, "X's note");
    // Y signs in; Y's record has a wrapped key but no payload yet, and Y's unlock failed, so X's key stayed.
    cloud.post("/__record",
        Json { { "token", "tok-y" }, { "config", { { "salt", "c2FsdA==" }, { "wrappedKey", "d3JhcA==" } } } });
    // Only the session changes. The key entries and the database still come from u1's unlock.
    device.session = SyncSession { "tok-y", "u2" };
    device.dirty->mark();
    auto round = sync_push_round(device.env, *device.session);
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, PushRound::NoKey);
    // The only PUT is from the unlock under the first account.
    EXPECT_EQ(puts_of(cloud).size(), 1u);
    auto pulled = sync_pull(device.env, *device.session);
    ASSERT_TRUE(pulled);
    // Without a usable key a pull is skipped and answers 0. The reason goes to the log and to the
    // event checked below, not into an error result.
    EXPECT_EQ(*pulled, 0);
    EXPECT_TRUE(device.has_line("启动拉取跳过：凭证存储（keychain）里没有 DEK（这台设备还没登录过）"));
    EXPECT_EQ(device.events.back().second["error"], "本机没有同步密钥（DEK）：请退出账号后重新登录一次");
}

// Each row fixes the state before one push round and checks its result, the dirty flag after it
// and whether it uploaded. The flag is what keeps a change from being forgotten, so the rows with
// a clear flag matter as much as those with a set one.
TEST_F(SyncRounds, PushFlagTable)
{
    enum class Setup {
        NoKey,
        NoSalt,
        DeviceEmpty,
        NoWrappedKey,
        Stored,
        MergeRefused,
        Unreachable,
        SignedOutElsewhere
    };
    struct Case {
        Setup setup;
        bool flag_before;
        // An error is distinct from an outcome such as NoKey, which is a round that ran and found
        // that it could not upload.
        std::optional<PushRound> outcome; // none: an error
        bool flag_after;
        bool uploads;
    };
    // NoKey, NoWrappedKey and MergeRefused raise the flag even if it was clear, so the push stays
    // pending. NoSalt and Unreachable leave it as they found it, which is why each appears with
    // both values. DeviceEmpty and Stored clear it, as nothing remains to be pushed.
    Case const cases[] = {
        { Setup::NoKey, false, PushRound::NoKey, true, false },
        { Setup::NoSalt, false, PushRound::NoSalt, false, false },
        { Setup::NoSalt, true, PushRound::NoSalt, true, false },
        { Setup::DeviceEmpty, true, PushRound::DeviceEmpty, false, false },
        { Setup::NoWrappedKey, false, PushRound::NoWrappedKey, true, false },
        { Setup::Stored, true, PushRound::Stored, false, true },
        { Setup::MergeRefused, false, PushRound::MergeRefused, true, false },
        { Setup::Unreachable, true, std::nullopt, true, false },
        { Setup::Unreachable, false, std::nullopt, false, false },
        { Setup::SignedOutElsewhere, true, std::nullopt, true, false },
    };
    int index = 0;
    for (auto const& c : cases) {
        auto token = fmt::format("flag-{}", index++);
        known_token(cloud, token);
        CloudDevice device(cloud, token);
        // An empty device uploads an empty document at its unlock: the cloud copy then has a payload.
        if (c.setup == Setup::DeviceEmpty)
            device.exec_unguarded("DELETE FROM note; DELETE FROM learn_topic; DELETE FROM pref;");
        else
            device.add_note("n");
        // The NoKey row has a note but has never unlocked, so its key store is empty.
        if (c.setup != Setup::NoKey)
            unlocked(device);
        // Removes only the salt; the data key stays, which separates this row from NoKey.
        if (c.setup == Setup::NoSalt)
            device.keys->entries.erase(SYNC_SALT_ACCOUNT);

        // Replaces the record written by the unlock with one that has an empty wrapped key and no
        // payload.
        if (c.setup == Setup::NoWrappedKey)
            cloud.post(
                "/__record", Json { { "token", token }, { "config", { { "salt", "" }, { "wrappedKey", "" } } } });
        // Damages the payload the round fetches. The merge before the upload then fails, and the
        // round must not overwrite a copy it could not read.
        if (c.setup == Setup::MergeRefused)
            cloud.post("/__mutate", Json { { "mode", "flip" } });
        if (c.setup == Setup::Unreachable)
            device.env.cloud.base = closed_port_url();
        // The service no longer knows the token: its GET answers 401.
        if (c.setup == Setup::SignedOutElsewhere)
            device.session->token = "revoked";
        // Clears whatever the setup left behind, so the flag starts exactly as the row says.
        device.dirty->take();
        if (c.flag_before)
            device.dirty->mark();
        // Dropped so that the event checked below can only come from this round and not from the
        // unlock.
        device.events.clear();
        auto puts = puts_of(cloud).size();
        auto round = sync_push_round(device.env, *device.session);
        // The index was already advanced when the token was made, so the row's own number is one
        // less.
        auto shown = fmt::format("case {}", index - 1);
        if (c.outcome) {
            ASSERT_TRUE(round) << shown << ": " << round.error().to_string();
            EXPECT_EQ(*round, *c.outcome) << shown;
        } else {
            ASSERT_FALSE(round) << shown;
            ASSERT_EQ(device.events.size(), 1u) << shown;
            EXPECT_EQ(device.events[0].second["error"], "推送失败：" + round.error().to_string());
        }
        EXPECT_EQ(device.dirty->get(), c.flag_after) << shown;
        // The difference is taken from the count just before the round, because the unlock has
        // already made a PUT of its own.
        EXPECT_EQ(puts_of(cloud).size(), puts + (c.uploads ? 1 : 0)) << shown;
        if (c.outcome) {
            // The status event reports a successful upload. The other outcomes must not send one,
            // or the interface would show a sync that did not happen.
            EXPECT_EQ(device.count_events(SYNC_STATUS_EVENT), c.outcome == PushRound::Stored ? 1 : 0) << shown;
        }
    }
}

// Saves a note while a round's upload is already under way. The round's success must not clear the
// flag that this note raised, or the note would stay on the device until some later change.
TEST_F(SyncRounds, NoteSavedDuringARoundIsPushedByTheNextOne)
{
    // The second account exists only to send the PUT that opens the barrier.
    known_token(cloud, "other");
    CloudDevice device(cloud);
    unlocked_with(device, "first");
    device.add_note("second");
    device.dirty->mark();
    // The round's PUT waits at the barrier until another account's PUT arrives: the note is saved meanwhile.
    cloud.post("/__barrier", Json { { "count", 2 } });
    ErrorOr<PushRound> round = PushRound::NoKey;
    std::thread pusher([&] { round = sync_push_round(device.env, *device.session); });
    // The unlock made the first PUT, so a count of two means that the round's PUT has arrived and
    // is being held. Its document is already built, and a note saved from here on cannot be in it.
    while (puts_of(cloud).size() < 2)
        std::this_thread::sleep_for(10ms);
    device.add_note("during");
    device.dirty->mark();
    // The content does not matter. Version 0 fits an account without a record, so the request is
    // accepted and completes the pair the barrier waits for.
    Json body { { "salt", "" }, { "wrappedKey", "" }, { "blob", "" }, { "ifVersion", 0 } };
    ASSERT_TRUE(
        cloud_api_request(CloudApiSettings { .base = cloud.url(""), .body_limit = std::nullopt, .stall = std::nullopt },
            "PUT", SYNC_CONFIG_PATH, body, std::string("other")));
    pusher.join();
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, PushRound::Stored);
    // "during" is missing although the round reports Stored: the upload holds the state from
    // before the wait.
    EXPECT_EQ(cloud_note_titles(cloud, "tok", device.dek()), (std::vector<std::string> { "first", "second" }));
    // The round took the flag before it read the database, so the mark made meanwhile is still
    // there afterwards.
    EXPECT_TRUE(device.dirty->get());
    ASSERT_TRUE(sync_push_round(device.env, *device.session));
    EXPECT_EQ(
        cloud_note_titles(cloud, "tok", device.dek()), (std::vector<std::string> { "during", "first", "second" }));
    EXPECT_FALSE(device.dirty->get());
}

// Lets a push fail at three points and repeats it. The device cannot know whether a lost answer
// means a lost upload, so the repeat has to give the right result either way.
TEST_F(SyncRounds, DroppedConnectionsAndLostAnswersEndInTheUnion)
{
    CloudDevice a(cloud);
    CloudDevice b(cloud);
    unlocked_with(a, "A1");
    unlocked_with(b, "B1");
    // Two unlocks have uploaded by now, so this starts at 2. The first two faults each add one
    // version through the repeat, giving 4. The lost answer adds one for the upload that did
    // arrive and one for its repeat, giving 6.
    auto version = cloud_version(cloud, "tok");

    struct Fault {
        char const* name;
        char const* drop;
        bool applied; // the PUT reached the record before the answer was lost
    };
    Fault const faults[] = {
        { "connection dropped before the request", "before", false },
        { "PUT request lost", "put_before", false },
        { "PUT answer lost", "after", true },
    };
    int n = 0;
    for (auto const& fault : faults) {
        auto title = fmt::format("A-{}", ++n);
        a.add_note(title);
        a.dirty->take();
        a.dirty->mark();
        auto puts = puts_of(cloud).size();
        cloud.post("/__drop", Json { { "when", fault.drop } });
        EXPECT_FALSE(sync_push_round(a.env, *a.session)) << fault.name;
        // A failed round has to leave the flag up, since nothing else would trigger the repeat.
        EXPECT_TRUE(a.dirty->get()) << fault.name;
        if (fault.applied)
            version += 1;
        EXPECT_EQ(cloud_version(cloud, "tok"), version) << fault.name;
        // After the lost answer the cloud already holds the new note. The round merges it back in
        // by its identity, so the repeat does not create a second copy.
        auto again = sync_push_round(a.env, *a.session);
        ASSERT_TRUE(again) << fault.name << ": " << again.error().to_string();
        EXPECT_EQ(*again, PushRound::Stored);
        version += 1;
        EXPECT_EQ(cloud_version(cloud, "tok"), version) << fault.name;
        // A lower bound, because the kind of fault decides whether the failed attempt shows up
        // among the received requests.
        EXPECT_GE(puts_of(cloud).size(), puts + 1);
    }
    ASSERT_TRUE(sync_pull(b.env, *b.session));
    // In byte order "-" comes before "1", so "A-1" sorts ahead of "A1".
    auto all = std::vector<std::string> { "A-1", "A-2", "A-3", "A1", "B1" };
    EXPECT_EQ(note_titles(a), all);
    EXPECT_EQ(note_titles(b), all);
    EXPECT_EQ(cloud_note_titles(cloud, "tok", a.dek()), all);
}

// Sends uploads from two and then three devices against the same cloud version and checks that no
// note is lost or doubled, whichever upload wins.
TEST_F(SyncRounds, ConcurrentPushesThroughTheBarrier)
{
    // Held by pointer because a device has a mutex and callbacks that capture its address, so it
    // cannot be moved when the vector grows.
    std::vector<std::unique_ptr<CloudDevice>> devices;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(std::make_unique<CloudDevice>(cloud));
        devices.back()->add_note(fmt::format("base-{}", i));
        unlocked(*devices.back());
    }
    // After the unlocks the earlier devices lack the later base notes. This pull gives all three
    // devices the same starting point.
    for (auto& device : devices)
        ASSERT_TRUE(sync_pull(device->env, *device->session));

    // The first pass uses devices 0 and 1, the second all three.
    for (int count : { 2, 3 }) {
        auto version = cloud_version(cloud, "tok");
        for (int i = 0; i < count; ++i) {
            devices[std::size_t(i)]->add_note(fmt::format("round{}-{}", count, i));
            devices[std::size_t(i)]->dirty->mark();
        }
        // Holds the PUTs until all of them have arrived, so they name the same version and only
        // one can be accepted. The others have to fetch, merge and try again.
        cloud.post("/__barrier", Json { { "count", count } });
        // Filled with a placeholder in advance, so every thread assigns to an element of its own
        // and the vector never grows while they run.
        std::vector<ErrorOr<PushRound>> rounds(std::size_t(count), PushRound::NoKey);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                auto& device = *devices[std::size_t(i)];
                rounds[std::size_t(i)] = sync_push_round(device.env, *device.session);
            });
        for (auto& thread : threads)
            thread.join();
        int stored = 0;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(rounds[std::size_t(i)]) << rounds[std::size_t(i)].error().to_string();
            if (*rounds[std::size_t(i)] == PushRound::Stored)
                ++stored;
            else
                EXPECT_TRUE(devices[std::size_t(i)]->dirty->get());
        }
        // Only one success is certain. With three devices the two losers may clash again on their
        // second attempt, and whether they do depends on timing.
        EXPECT_GE(stored, 1);
        // Each stored round raises the version by exactly one, so a rejected upload that changed
        // the record anyway would show here.
        EXPECT_EQ(cloud_version(cloud, "tok"), version + stored);
        // What a second clash left is pushed by the next round.
        for (auto& device : devices) {
            if (device->dirty->get()) {
                ASSERT_TRUE(sync_push_round(device->env, *device->session));
            }
        }
    }
    for (auto& device : devices)
        ASSERT_TRUE(sync_pull(device->env, *device->session));
    auto union_titles = cloud_note_titles(cloud, "tok", devices[0]->dek());
    // Three base notes, two from the first pass and three from the second.
    EXPECT_EQ(union_titles.size(), 3u + 2u + 3u);
    for (auto& device : devices) {
        EXPECT_EQ(note_titles(*device), union_titles);
        // Zero when every note has a uid and no uid occurs twice. Notes without a uid would show
        // as well, because count(DISTINCT) leaves out nulls.
        EXPECT_EQ(device->scalar("SELECT count(*) - count(DISTINCT uid) FROM note"), 0);
    }
}

// Damages the cloud copy in four ways. Neither pull nor push may change the device or overwrite
// the cloud while the copy is unreadable. The last part checks that a section the program does not
// know passes through a merge and upload.
TEST_F(SyncRounds, UnreadableCloudDocuments)
{
    CloudDevice a(cloud);
    unlocked_with(a, "A1");
    CloudDevice b(cloud);
    unlocked_with(b, "B1");
    struct Case {
        char const* mode;
        std::string error;
    };
    auto bad_password = ui_error_string(
        "sync.bad_password", {}, "解不开云端那份配置：多半是账号密码改过了。用当前密码重新登录一次即可重新同步。");
    // A flipped or shortened payload cannot be told from one under another key, so both ask for a
    // new sign-in. A payload of the wrong length or one that is not base64 is reported as damaged.
    Case const cases[] = {
        { "flip", bad_password },
        { "truncate", bad_password },
        { "twelve", ui_error_string("sync.corrupt", {}, "云端那份配置已损坏（长度不对）。") },
        { "not_base64", ui_error_string("sync.corrupt", {}, "云端那份配置已损坏（长度不对）。") },
    };
    auto before = note_titles(a);
    for (auto const& c : cases) {
        cloud.post("/__mutate", Json { { "mode", c.mode } });
        auto pulled = sync_pull(a.env, *a.session);
        ASSERT_FALSE(pulled) << c.mode;
        EXPECT_EQ(pulled.error().text(), c.error) << c.mode;
        // The failed pull must not have merged part of the document.
        EXPECT_EQ(note_titles(a), before) << c.mode;
        EXPECT_EQ(a.events.back().second["error"], "拉取失败：" + pulled.error().to_string());
        // Asked for again so that the push round, too, meets a damaged copy.
        cloud.post("/__mutate", Json { { "mode", c.mode } });
        a.dirty->mark();
        auto puts = puts_of(cloud).size();
        auto round = sync_push_round(a.env, *a.session);
        ASSERT_TRUE(round);
        EXPECT_EQ(*round, PushRound::MergeRefused) << c.mode;
        // A refused merge stops the round before its PUT. Uploading here would replace content
        // this device has never seen.
        EXPECT_EQ(puts_of(cloud).size(), puts) << c.mode;
    }
    EXPECT_TRUE(a.has_line("推送前合并失败：云端快照解不开："));
    EXPECT_TRUE(a.has_line("启动拉取失败：云端 payload 解不开："));

    // A member this version does not know survives B's upload.
    cloud.post("/__plant",
        Json { { "token", "tok" }, { "dek", base64_encode(a.dek().view()) },
            { "members", { { "future_section", Json::array({ 1, 2 }) } } } });
    b.add_note("B2");
    b.dirty->mark();
    // The round fetches the document with the planted member, merges its own note and uploads. The
    // member has to be carried along untouched, or an older device would erase what a newer one
    // wrote.
    ASSERT_TRUE(sync_push_round(b.env, *b.session));
    auto document = Json::parse(cloud.inspect("tok", b.dek()));
    EXPECT_EQ(document["future_section"], Json::array({ 1, 2 }));
    // A1, B1 and the new B2.
    EXPECT_EQ(document["notes"].size(), 3u);
}

TEST_F(SyncLoops, PullLoopTimingAndStreakLines)
{
    CloudDevice device(cloud);
    unlocked_with(device, "n");
    auto requests = cloud.requests().size();

    // Signed out: no request at all, first check after 5 s, then every 60 s.
    device.session.reset();
    std::vector<std::chrono::milliseconds> waits;
    // The hook replaces real sleeping and ends the loop by returning false, here on the fourth
    // wait, so the test takes no time.
    sync_pull_loop(device.env, { .sleep = [&](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        return waits.size() < 4;
    } });
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds> { 5s, 60s, 60s, 60s }));
    EXPECT_EQ(cloud.requests().size(), requests);

    // Signed in against an unreachable cloud: lines at failures 1, 10 and 20, then one success resets the streak.
    device.session = SyncSession { "tok", "u1" };
    device.lines.clear();
    int rounds = 0;
    // The hook sets the address for the round that follows it. Rounds 1 to 21 fail, round 22
    // reaches the service and resets the streak, round 23 fails again as the first of a new
    // streak, and the 24th call ends the loop.
    sync_pull_loop(device.env, { .sleep = [&](std::chrono::milliseconds) {
        ++rounds;
        device.env.cloud.base = rounds <= 21 ? closed_port_url() : cloud.url("");
        if (rounds == 23)
            device.env.cloud.base = closed_port_url();
        return rounds <= 23;
    } });
    std::vector<std::string> streak;
    // Keeps only the part before the comma, because the rest of the line varies with the error.
    for (auto const& line : device.lines)
        if (line.starts_with("定时取回失败第 "))
            streak.push_back(line.substr(0, line.find("，")));
    EXPECT_EQ(streak,
        (std::vector<std::string> {
            "定时取回失败第 1 次", "定时取回失败第 10 次", "定时取回失败第 20 次", "定时取回失败第 1 次" }));
}

TEST_F(SyncLoops, PushLoopBacksOffWhileRoundsFail)
{
    struct Case {
        int failures;
        std::chrono::milliseconds wait;
    };
    // The wait doubles from the second failure on: 1500 ms, 3000, 6000 and so on up to 48000 at
    // the sixth. The seventh would give 96000 and is capped at 60000. A count of 1000 checks that
    // the doubling does not overflow.
    Case const cases[] = { { 0, 1500ms }, { 1, 1500ms }, { 2, 3000ms }, { 3, 6000ms }, { 6, 48000ms }, { 7, 60000ms },
        { 1000, 60000ms } };
    for (auto const& c : cases)
        EXPECT_EQ(sync_push_wait(c.failures), c.wait) << c.failures;

    CloudDevice device(cloud);
    unlocked_with(device, "n");
    device.env.cloud.base = closed_port_url();
    device.dirty->mark();
    std::vector<std::chrono::milliseconds> waits;
    int idle = 0;
    // The first wait comes before any failure, and five failed rounds stretch the next ones to
    // 24000 ms. The address is repaired during the sixth wait, so the sixth round stores.
    sync_push_loop(device.env,
        { .sleep =
                [&](std::chrono::milliseconds wait) {
                    waits.push_back(wait);
                    if (waits.size() == 6)
                        device.env.cloud.base = cloud.url("");
                    // A stop for the case that the loop never goes idle; the expected run has only
                    // six waits.
                    return waits.size() < 8;
                },
            .wait_change = [&](std::uint64_t) { return ++idle < 1; } });
    // Once the round stored the flag is clear: the loop then waits for a change instead of another 1.5 s.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds> { 1500ms, 1500ms, 3000ms, 6000ms, 12000ms, 24000ms }));
    EXPECT_EQ(idle, 1);
    EXPECT_FALSE(device.dirty->get());
    EXPECT_TRUE(device.has_line("推送失败（1.5 秒后重试）："));
}

TEST_F(SyncLoops, PushLoopSleepsUntilAChangeWhileThereIsNothingToPush)
{
    CloudDevice device(cloud);
    unlocked_with(device, "n");
    // Kept aside because the session is reset next and has to come back later as the sign-in.
    auto signed_in = device.session;
    device.session.reset();
    ASSERT_FALSE(device.dirty->get());
    // What the loop waited for, in order: "idle" (a change), or a time. Each idle wait brings the next change.
    std::vector<std::string> waits;
    auto puts = puts_of(cloud).size();
    // The loop goes idle while signed out. The write wakes it, but without a session it goes idle
    // again. The sign-in wakes it once more, and now it waits 1500 ms, pushes and goes idle for
    // the last time.
    sync_push_loop(device.env,
        { .sleep =
                [&](std::chrono::milliseconds wait) {
                    waits.push_back(fmt::format("{}", wait.count()));
                    return waits.size() < 12;
                },
            .wait_change =
                [&](std::uint64_t seen) {
                    waits.push_back("idle");
                    // The loop has to read the counter before it looks at the session and the
                    // flag. Read later, a change made between the look and the wait would already
                    // be included, and the loop would sleep through it.
                    EXPECT_EQ(seen, device.dirty->changes()) << "a change since the look was missed";
                    switch (std::count(waits.begin(), waits.end(), "idle")) {
                    case 1: // signed out, nothing written: a write comes
                        device.add_note("m");
                        device.dirty->mark();
                        return true;
                    case 2: // written but signed out: a sign-in comes
                        device.session = signed_in;
                        // A sign-in moves the counter without setting the flag, which is still up
                        // from the note written in the first case.
                        device.dirty->note_change();
                        return true;
                    default: // pushed: nothing more
                        return false;
                    }
                } });
    EXPECT_EQ(waits, (std::vector<std::string> { "idle", "idle", "1500", "idle" }));
    // One upload in total: being woken while signed out must not lead to a request.
    EXPECT_EQ(puts_of(cloud).size(), puts + 1);
    EXPECT_FALSE(device.dirty->get());
}

TEST(SyncDrivers, MergeCountsEventsAndFlag)
{
    SyncDevice device;
    Payload pulled;
    for (auto address : { "a@example.org", "b@example.org" })
        pulled.mail.push_back(sync_rec(SYNC_MAIL_ENTRY,
            { { "address", std::string(address) }, { "backend", std::string("gmail") },
                { "host", std::string("imap.example.org") }, { "port", std::int64_t(993) }, { "tls", true } }));
    for (auto uid : { "n1", "n2", "n3" })
        pulled.notes.push_back(sync_rec(SYNC_NOTE_REC,
            { { "uid", std::string(uid) }, { "title", std::string(uid) }, { "created_at", std::int64_t(1) },
                { "updated_at", std::int64_t(1) }, { "rev", std::int64_t(1) } }));
    // The flag behind sync_dirty is shared by the whole process, so what an earlier test left is
    // cleared first.
    take_sync_dirty();
    SyncLogSink sink = [&](std::string_view line) { device.log.emplace_back(line); };
    auto merged = sync_merge_payload(device.db(), pulled, sink);
    ASSERT_TRUE(merged) << merged.error().to_string();
    // Two mail accounts and three notes.
    EXPECT_EQ(*merged, 5);
    // Merging cloud content must not count as a local change, or every pull would cause a push.
    EXPECT_FALSE(sync_dirty());
    // The records say gmail and name no mailbox, but the accounts are created with the imap
    // backend and INBOX. Without a password in the record there is no secret reference either.
    EXPECT_EQ(device.text("SELECT group_concat(mail_backend || ':' || coalesce(secret_ref, '-') || ':' || "
                          "json_extract(config_json, '$.mailbox'), ',') FROM connector WHERE kind = 'imap'"),
        "imap:-:INBOX,imap:-:INBOX");
    // Merging the same document again finds everything in place and counts nothing, which lets
    // pulls repeat freely.
    auto again = sync_merge_payload(device.db(), pulled, sink);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);

    // The snapshot carries them back, secrets empty without a stored password.
    auto snapshot = sync_build_snapshot(device.db(), 42);
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->updated_at, 42);
    EXPECT_EQ(snapshot->v, 2u);
    ASSERT_EQ(snapshot->mail.size(), 2u);
    EXPECT_EQ(snapshot->mail[0].text("secret"), "");
    EXPECT_EQ(snapshot->mail[0].text("backend"), "imap");
    // Two rows although no account was removed: the section also covers living accounts, whose
    // rows can carry an alive time to weigh against a deletion.
    EXPECT_EQ(snapshot->deleted_mail.size(), 2u);
}

// Mixes acceptable, refused and repeated records in one payload. A refused record is logged and
// skipped while the others still go in, and a repeat that differs only in case, blanks or trailing
// slashes is matched to the existing entry without a log line.
TEST(SyncDrivers, RefusedConfigurationRecordsAreSkipped)
{
    SyncDevice device;
    ASSERT_TRUE(subscribe_feed_url(device.db(), "http://x.example/feed", "", ""));
    Payload pulled;
    auto mail = [](std::string address, std::string host, std::int64_t port) {
        return sync_rec(SYNC_MAIL_ENTRY,
            { { "address", address }, { "backend", std::string("imap") }, { "host", host }, { "port", port },
                { "mailbox", std::string("Box") } });
    };
    // The first has no host and is refused. The third equals the second once blanks and letter
    // case are evened out, so only one account is created.
    pulled.mail = { mail("bad@example.org", "", 993), mail("ok@example.org", "imap.example.org", 993),
        mail("OK@example.org ", " IMAP.example.org", 993) };
    auto feed = [](std::string url) { return sync_rec(SYNC_FEED_ENTRY, { { "url", url } }); };
    // The first matches the feed subscribed above and the last repeats the one before it. The ftp
    // address is refused, which leaves a single new feed.
    pulled.feeds = { feed(" HTTP://X.example/feed "), feed("ftp://y.example/feed"), feed("https://z.example/a"),
        feed("https://z.example/a ") };
    auto ai = [](std::string kind, std::string url, std::string model, std::string secret, bool active) {
        return sync_rec(SYNC_AI_ENTRY,
            { { "kind", kind }, { "base_url", url }, { "model", model }, { "secret", secret }, { "active", active } });
    };
    // The first lacks a model name and is logged. The second creates no service and leaves no log
    // line. The last two are the same service after normalising the address and the model, so one
    // row is created.
    pulled.ai = { ai("openai", "https://api.example", "", "", false),
        ai("OpenAI", "https://api.example", "m", "", false), ai("anthropic", "https://api.example/", "m2", "", true),
        ai("anthropic", "HTTPS://api.example//", " M2 ", "", false) };
    pulled.deleted_ai = { sync_rec(SYNC_AI_GRAVE,
        { { "kind", std::string("openai") }, { "base_url", std::string("https://gone.example") },
            { "model", std::string("g") }, { "deleted_at", std::int64_t(-5) }, { "alive_at", std::int64_t(-9) } }) };
    std::vector<std::string> log;
    auto merged = sync_merge_payload(device.db(), pulled, [&](std::string_view line) { log.emplace_back(line); });
    ASSERT_TRUE(merged) << merged.error().to_string();
    // One mail account, one feed, one AI service.
    EXPECT_EQ(*merged, 3);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM connector WHERE kind = 'imap'"), 1);
    // The feed that was there before and the one from z.example.
    EXPECT_EQ(device.scalar("SELECT count(*) FROM connector WHERE kind = 'rss'"), 2);
    EXPECT_EQ(device.text("SELECT kind || '|' || base_url || '|' || model || '|' || is_active FROM ai_provider"),
        "anthropic|https://api.example|m2|1");
    // Negative times in a tombstone are raised to 0 when it is stored.
    EXPECT_EQ(device.text("SELECT deleted_at || '/' || alive_at FROM ai_deleted WHERE model = 'g'"), "0/0");
    // One line for each refused record, in the order mail, feeds, AI.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].starts_with("合并时跳过一条 mail 记录（bad@example.org）：")) << log[0];
    EXPECT_TRUE(log[1].starts_with("合并时跳过一条 feeds 记录（ftp://y.example/feed）：")) << log[1];
    EXPECT_EQ(log[2], "合并时跳过一条 ai 记录（https://api.example）：模型名不能为空");
}

TEST(SyncDrivers, AnAiServiceWhoseKeyIsRefusedIsNotCreated)
{
    SyncDevice device;
    Payload pulled;
    // A key with a line break is refused before it reaches the credential store; the service must go with it.
    pulled.ai = { sync_rec(SYNC_AI_ENTRY,
        { { "kind", std::string("openai") }, { "base_url", std::string("https://k.example") },
            { "model", std::string("m") }, { "secret", std::string("bad\nkey") }, { "active", true } }) };
    std::vector<std::string> log;
    auto merged = sync_merge_payload(device.db(), pulled, [&](std::string_view line) { log.emplace_back(line); });
    ASSERT_TRUE(merged) << merged.error().to_string();
    // The refusal affects this record only: the merge as a whole succeeds and counts nothing.
    EXPECT_EQ(*merged, 0);
    // The service must not remain without its key, since it would look configured on this device
    // and fail when used.
    EXPECT_EQ(device.scalar("SELECT count(*) FROM ai_provider"), 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("合并时跳过一条 ai 记录（https://k.example）：")) << log[0];
}

TEST(SyncDrivers, TwoMergesAtOnceCreateEachRecordOnce)
{
    // The loops, the manual sync and the unlock merge on connections of their own. Two merges of one document with
    // a new account, feed and AI service, started together on two connections to one file, many rounds.
    Payload pulled;
    pulled.mail = { sync_rec(SYNC_MAIL_ENTRY,
        { { "address", std::string("twice@example.org") }, { "backend", std::string("gmail") },
            { "host", std::string("imap.example.org") }, { "port", std::int64_t(993) }, { "tls", true } }) };
    pulled.feeds = { sync_rec(SYNC_FEED_ENTRY, { { "url", std::string("https://twice.example/feed") } }) };
    pulled.ai = { sync_rec(SYNC_AI_ENTRY,
        { { "kind", std::string("openai") }, { "base_url", std::string("https://twice.example") },
            { "model", std::string("m") }, { "active", true } }) };
    SyncLogSink quiet = [](std::string_view) {};
    // Whether the two merges really overlap depends on scheduling, so one round proves little;
    // repeating makes an overlap likely.
    for (int round = 0; round < 30; ++round) {
        // A new database each time, so that all three records have to be created again.
        SyncDevice device;
        // A second connection to the same file, so only the database can keep the two merges
        // apart.
        auto other = open_db_path(device.path().string(), OPEN_READ_WRITE, true);
        ASSERT_TRUE(other) << other.error().to_string();
        // Neither thread starts its merge until both are ready, which brings the two as close
        // together as possible.
        std::latch start(2);
        ErrorOr<std::int64_t> first = 0, second = 0;
        std::thread one([&] {
            start.arrive_and_wait();
            first = sync_merge_payload(device.db(), pulled, quiet);
        });
        std::thread two([&] {
            start.arrive_and_wait();
            second = sync_merge_payload(*other, pulled, quiet);
        });
        one.join();
        two.join();
        ASSERT_TRUE(first) << first.error().to_string();
        ASSERT_TRUE(second) << second.error().to_string();
        // Three records are created in total, however they are divided. A sum above 3 would mean
        // that both merges claimed the same one.
        EXPECT_EQ(*first + *second, 3) << "round " << round;
        EXPECT_EQ(device.scalar("SELECT count(*) FROM connector WHERE kind = 'imap'"), 1) << "round " << round;
        EXPECT_EQ(device.scalar("SELECT count(*) FROM connector WHERE kind = 'rss'"), 1) << "round " << round;
        EXPECT_EQ(device.scalar("SELECT count(*) FROM ai_provider"), 1) << "round " << round;
        if (HasFailure())
            break;
    }
}

TEST(SyncDrivers, TombstonesRemoveAndTheReAddArrivesOneMergeLater)
{
    // The removal deletes the account's stored password: the development credential file stands in for the keychain.
    TempDir secrets;
    // Restored when the test ends, so that later tests do not use this credential file.
    ScopedEnv store("ZVK_CREDENTIAL_STORE", "file");
    ScopedEnv file("ZVK_CREDENTIAL_FILE", (secrets / "credentials.json").string());
    SyncDevice device;
    AccountConfig config { "imap.example.org", 993, true, "me@example.org", "INBOX" };
    // The final argument is the account's alive time, 100, against which the tombstones below are
    // weighed.
    ASSERT_TRUE(mail_account_upsert(device.db(), "acc1", "我", config, std::nullopt, true, 100));
    auto grave = [](std::int64_t deleted, std::int64_t alive) {
        // Written with other letter case and extra blanks than the local account, so the removal
        // works only if both sides are normalised before they are compared.
        return sync_rec(SYNC_DELETED_MAIL,
            { { "address", std::string(" ME@example.org") }, { "host", std::string("IMAP.example.org ") },
                { "deleted_at", deleted }, { "alive_at", alive } });
    };
    auto entry = sync_rec(SYNC_MAIL_ENTRY,
        { { "address", std::string("me@example.org") }, { "backend", std::string("imap") },
            { "host", std::string("imap.example.org") }, { "port", std::int64_t(993) },
            { "mailbox", std::string("INBOX") } });
    SyncLogSink sink = [](std::string_view) {};
    auto merged = [&](Payload const& pulled) {
        auto result = sync_merge_payload(device.db(), pulled, sink);
        EXPECT_TRUE(result) << result.error().to_string();
        return result.value_or(-1);
    };
    Payload removal;
    // Deleted at 50, while the local account was alive at 100: the deletion is the older fact and
    // is ignored.
    removal.deleted_mail = { grave(50, 10) };
    EXPECT_EQ(merged(removal), 0) << "older than the local alive time";
    // Now 1000000 is later than 100, so the account goes.
    removal.deleted_mail = { grave(1'000'000, 10) };
    EXPECT_EQ(merged(removal), 1);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM connector WHERE kind = 'imap'"), 0);

    // Re-added elsewhere later: the merge that brings the newer alive time does not create it, the next one does.
    Payload readd;
    // The alive time is far above the deletion time of 1000000, which marks the account as added
    // again after its removal.
    readd.deleted_mail = { grave(1'000'000, 9'000'000'000'000) };
    readd.mail = { entry };
    EXPECT_EQ(merged(readd), 0);
    EXPECT_EQ(merged(readd), 1);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM connector WHERE kind = 'imap'"), 1);
}

// Two devices save the same note and the same document in the same millisecond at the same revision: each round
// merges the cloud copy before it uploads, and both devices end with one and the same text (the one of the greater
// content digest), the cloud no longer flipping.
TEST_F(SyncRounds, SameMillisecondEditsConvergeOnBothDevices)
{
    CloudDevice a(cloud);
    unlocked_with(a, "shared");
    // Given a fixed uid, so that both devices edit one shared document and not two that merely
    // look alike.
    a.exec("INSERT INTO document (uid, title, body, created_at, updated_at) VALUES ('doc:same', 'd', 'base', 1, 1)");
    a.dirty->mark();
    ASSERT_TRUE(sync_push_round(a.env, *a.session));
    CloudDevice b(cloud);
    unlocked(b);
    ASSERT_EQ(note_titles(b), std::vector<std::string> { "shared" });
    for (auto* device : { &a, &b }) {
        auto text = device == &a ? std::string("from A") : std::string("from B");
        // Same time and same revision on both sides: neither edit is newer, and only the content
        // is left to decide.
        device->exec("UPDATE note SET body = ?1, updated_at = 1800000000000, rev = 7", text);
        device->exec("UPDATE document SET body = ?1, updated_at = 1800000000000, rev = 7", text);
    }
    auto bodies = [](CloudDevice const& device) {
        auto note = device.db().query_row("SELECT body FROM note", [](Statement& row) { return row.column_text(0); });
        auto document
            = device.db().query_row("SELECT body FROM document", [](Statement& row) { return row.column_text(0); });
        // A failed query becomes "?", so two failures would compare as equal; the check for "?"
        // further down rules that out.
        return std::pair { note.value_or("?"), document.value_or("?") };
    };
    // The order is A, B, A, B. If A's text wins, B takes it over in its first round. If B's text
    // wins, A learns of it only in its second, which is why one pass would not be enough.
    for (int round = 0; round < 2; ++round) {
        for (auto* device : { &a, &b }) {
            device->dirty->mark();
            auto pushed = sync_push_round(device->env, *device->session);
            ASSERT_TRUE(pushed) << pushed.error().to_string();
        }
    }
    EXPECT_EQ(bodies(a), bodies(b));
    EXPECT_NE(bodies(a).first, "?");
    // Further rounds change nothing: the cloud holds what both devices hold.
    auto settled = bodies(a);
    // B goes first this time, so a result that depended on who uploaded last would change here.
    for (auto* device : { &b, &a }) {
        device->dirty->mark();
        ASSERT_TRUE(sync_push_round(device->env, *device->session));
        EXPECT_EQ(bodies(*device), settled);
    }
}

// A change saved just before the process died is pushed by the next start: the flag outlives the process beside the
// database, durable before the write commits, and goes once the change is stored in the cloud. Each row kills the
// child at another instant of a command's write through the database parameter.
TEST_F(SyncLoops, ChangeSavedBeforeACrashIsPushedAfterTheRestart)
{
    enum class KillAt {
        AfterTheCommit, // the row is in the file, the command has not yet raised the flag
        AfterTheFlag, // the command answered
    };
    struct Case {
        KillAt kill_at;
        std::string title;
        // The push loop attached the marker before the write (false: a write right after start-up or a scope switch).
        bool attached { true };
        // The note comes from a workflow's note.write step instead of the note command.
        bool workflow_step { false };
    };
    CloudDevice a(cloud);
    unlocked_with(a, "before");
    std::vector<std::string> expected { "before" };
    auto marker = sync_dirty_marker_path(a.path());
    for (auto const& [kill_at, title, attached, workflow_step] :
        { Case { KillAt::AfterTheCommit, "killed right after its commit" },
            Case { KillAt::AfterTheFlag, "killed after the flag went up" },
            Case { KillAt::AfterTheCommit, "killed right after its commit, before the loop looked", false },
            Case { KillAt::AfterTheFlag, "a workflow step's note, killed after the step", true, true } }) {
        SCOPED_TRACE(title);
        // The child has to end by a signal or _exit. Returning normally would run the test's
        // cleanup twice, including the removal of the database both processes use.
        pid_t child = ::fork();
        if (child == 0) {
            // The marker path is process-wide state, and attaching it in the child leaves the
            // parent unattached.
            if (attached)
                attach_sync_dirty_marker(marker);
            // The child opens a handle of its own, because a SQLite connection must not be carried
            // across a fork.
            AppDb db(std::make_shared<DbHandle>(a.path().string()));
            if (workflow_step) {
                (void)db.run({}, [&](Connection& connection) -> DbResult<int> {
                    // The write runs with no sync option set, so the marker expected below has to
                    // come from the workflow step itself.
                    if (!execute_workflow_step(connection, a.path().parent_path(), "note.write",
                            Json { { "title", title }, { "content", "正文" } }, {}))
                        ::_exit(3);
                    return 0;
                });
                ::raise(SIGKILL);
            }
            (void)db.run({ .marks_sync_dirty = true }, [&](Connection& connection) -> DbResult<int> {
                // A failed save exits with code 3. The parent then sees a normal exit instead of a
                // signal and stops at its check.
                if (!save_note(connection, std::nullopt, std::nullopt, title, "正文"))
                    ::_exit(3);
                // The callback has not returned yet, so the code that raises the flag after a
                // successful command never runs.
                if (kill_at == KillAt::AfterTheCommit)
                    ::raise(SIGKILL);
                return 0;
            });
            ::raise(SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The file must be there even in the rows killed before the flag went up, which requires
        // it to be written ahead of the commit.
        ASSERT_TRUE(std::filesystem::exists(marker));
        expected.push_back(title);

        // The restarted process: its flag in memory starts clear; the loop finds the marker and pushes.
        take_sync_dirty();
        // The in-memory flag of the fixture knows nothing of marker files, so the process's own
        // flag takes its place.
        a.env.dirty = sync_process_dirty_flag();
        std::vector<std::string> waits;
        // The loop attaches the marker, finds the file and treats it as a raised flag. It waits
        // 1500 ms, pushes, removes the file and goes idle, where the hook ends it.
        sync_push_loop(a.env,
            { .sleep =
                    [&](std::chrono::milliseconds wait) {
                        waits.push_back(fmt::format("{}", wait.count()));
                        return waits.size() < 4;
                    },
                .wait_change =
                    [&](std::uint64_t) {
                        waits.push_back("idle");
                        return false;
                    } });
        // Detached so that the next row, or the next test in this process, does not write to this
        // marker.
        attach_sync_dirty_marker({});
        EXPECT_EQ(waits, (std::vector<std::string> { "1500", "idle" }));
        EXPECT_FALSE(std::filesystem::exists(marker));
        // A new device sees only what reached the cloud, so it proves that the notes of this row
        // and of the earlier ones were uploaded.
        CloudDevice b(cloud);
        unlocked(b);
        auto titles = note_titles(b);
        std::sort(titles.begin(), titles.end());
        auto wanted = expected;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(titles, wanted);
    }
}

// A change saved in one account waits for its push while the person signs out and into another account on this
// machine: the round that then runs pushes the other account's database, and the first account's marker must stay,
// so that its next start (or its next sign-in) still pushes the change to its own cloud record.
TEST_F(SyncLoops, AChangeLeftByAScopeSwitchIsPushedToItsOwnAccount)
{
    known_token(cloud, "tokB");
    CloudDevice a(cloud);
    unlocked_with(a, "before");
    CloudDevice b(cloud, "tokB", "u2");
    unlocked_with(b, "B's own");
    auto marker_a = sync_dirty_marker_path(a.path());
    auto marker_b = sync_dirty_marker_path(b.path());

    // One process: the handle, the session and the key store follow the active scope.
    take_sync_dirty();
    attach_sync_dirty_marker({});
    // A single handle whose path is changed later, the way a running program moves from one
    // account to another.
    auto handle = std::make_shared<DbHandle>(a.path().string());
    // Copied from A, so callbacks not replaced below still write to A's log and events.
    SyncEnv env = a.env;
    env.db = handle;
    env.dirty = sync_process_dirty_flag();
    std::optional<SyncSession> session = a.session;
    env.session = [&] { return session; };
    // Written through AppDb with the sync option, so the write raises the process flag, which a
    // plain save on the fixture would not do.
    auto saved = AppDb(handle).run({ .marks_sync_dirty = true }, [&](Connection& connection) {
        return save_note(connection, std::nullopt, std::nullopt, "saved before the switch", "正文");
    });
    ASSERT_TRUE(saved) << saved.error().to_string();
    auto run_loop = [&](std::function<void()> during_the_wait) {
        int waits = 0;
        sync_push_loop(env,
            { .sleep =
                    [&](std::chrono::milliseconds) {
                        // The first wait lies between the moment the loop saw the flag and the
                        // round itself. Switching there makes the round run on an account other
                        // than the one that was changed.
                        if (++waits == 1 && during_the_wait)
                            during_the_wait();
                        return waits < 4;
                    },
                .wait_change = [&](std::uint64_t) { return false; } });
    };
    run_loop([&] {
        // Path, session and keys change together, so the round finds a consistent account B.
        handle->set_path(b.path().string());
        session = b.session;
        env.keys = b.keys;
    });
    // The round stored B's database, not the change waiting in A's. Removing A's marker now would
    // leave no record that A still has something to push.
    EXPECT_TRUE(std::filesystem::exists(marker_a));
    EXPECT_FALSE(std::filesystem::exists(marker_b));
    EXPECT_EQ(cloud_note_titles(cloud, "tokB", b.dek()), (std::vector<std::string> { "B's own" }));

    // The next start in the first account pushes the change there.
    take_sync_dirty();
    // Clearing the flag and detaching the marker imitates a new process, in which only the file on
    // disk remembers the change.
    attach_sync_dirty_marker({});
    handle->set_path(a.path().string());
    session = a.session;
    env.keys = a.keys;
    // The empty function means no switch this time. The loop finds A's marker and pushes A's
    // database.
    run_loop({});
    attach_sync_dirty_marker({});
    EXPECT_FALSE(std::filesystem::exists(marker_a));
    EXPECT_EQ(
        cloud_note_titles(cloud, "tok", a.dek()), (std::vector<std::string> { "before", "saved before the switch" }));
}

// Signed in, the handle still naming the guest's database (the instant between a sign-in and the switch to the
// account's folder, or a switch that failed): neither a push nor a pull crosses between the two.
TEST_F(SyncLoops, NothingCrossesBetweenTheGuestDatabaseAndTheAccountBeforeTheSwitch)
{
    CloudDevice a(cloud);
    unlocked_with(a, "the account's");
    CloudDevice guest(cloud);
    guest.add_note("the guest's own");
    a.guest_path = guest.path();
    // Only the path behind the handle changes; session and keys remain those of the account, as in
    // the moment before a switch.
    a.handle->set_path(guest.path().string());
    a.dirty->mark();
    // Both calls must fail, not answer 0 or NoKey: a push would upload the guest's note into the
    // account, and a pull would write the account's notes into the guest database.
    EXPECT_FALSE(sync_push_round(a.env, *a.session));
    EXPECT_FALSE(sync_pull(a.env, *a.session));
    // The flag survives the refusal, so the pending change goes up after the switch.
    EXPECT_TRUE(a.dirty->get());
    EXPECT_EQ(cloud_note_titles(cloud, "tok", a.dek()), (std::vector<std::string> { "the account's" }));
    EXPECT_EQ(note_titles(guest), (std::vector<std::string> { "the guest's own" }));
    // Once the handle names the account's database, the round goes up as ever.
    a.handle->set_path(a.path().string());
    // The flag is not marked again here: it is still up from before the refused round.
    a.add_note("after the switch");
    auto pushed = sync_push_round(a.env, *a.session);
    ASSERT_TRUE(pushed) << pushed.error().to_string();
    EXPECT_EQ(
        cloud_note_titles(cloud, "tok", a.dek()), (std::vector<std::string> { "after the switch", "the account's" }));
}

TEST_F(SyncLoops, NothingCrossesToAnotherAccountsDatabase)
{
    // Signed in from one account straight to another: until the switch, the handle names the first account's
    // database. Nothing is pushed, pulled or unlocked into it, and it is not even opened.
    CloudDevice a(cloud);
    unlocked_with(a, "the account's");
    TempDir root;
    // Neither database exists. The guest path only tells the check where the accounts folder lies.
    a.guest_path = root / "accounts" / "_guest" / "quillstrand.db";
    auto other = root / "accounts" / "someone-else" / "quillstrand.db";
    a.handle->set_path(other.string());
    a.dirty->mark();
    EXPECT_FALSE(sync_push_round(a.env, *a.session));
    EXPECT_FALSE(sync_pull(a.env, *a.session));
    EXPECT_FALSE(sync_unlock(a.env, PASSWORD, *a.session));
    EXPECT_TRUE(a.dirty->get());
    // Opening the database would have created its folder, so a missing folder shows that the check
    // comes before the open.
    EXPECT_FALSE(std::filesystem::exists(other.parent_path()));
    EXPECT_EQ(cloud_note_titles(cloud, "tok", a.dek()), (std::vector<std::string> { "the account's" }));

    // Which databases a session may sync: its own account's folder, or one outside the accounts folder (the layout
    // from before accounts); never the guest's nor another account's.
    struct Case {
        std::filesystem::path database;
        bool allowed;
    } const cases[] = {
        { root / "accounts" / "u1" / "quillstrand.db", true },
        { root / "quillstrand.db", true },
        { root / "accounts" / "_guest" / "quillstrand.db", false },
        { root / "accounts" / "u2" / "quillstrand.db", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(bool(sync_refuse_another_scope(a.env, *a.session, c.database.string())), c.allowed) << c.database;
}

TEST(SyncDirtyMarker, KeptUntilAPushStoredEverything)
{
    TempDir dir;
    auto marker = sync_dirty_marker_path(dir / "quillstrand.db");
    take_sync_dirty();
    // Attaching to a path without a marker file neither raises the flag nor creates the file.
    attach_sync_dirty_marker(marker);
    EXPECT_FALSE(sync_dirty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    mark_sync_dirty();
    EXPECT_TRUE(std::filesystem::exists(marker));
    // A round takes the flag; a change during the round raises it again: the marker stays.
    EXPECT_TRUE(take_sync_dirty());
    mark_sync_dirty();
    // The settle sees the flag raised again and keeps the file, because the second change was not
    // part of the upload.
    settle_sync_dirty_marker();
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(take_sync_dirty());
    settle_sync_dirty_marker();
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A write puts the marker on disk before it commits, and no round settling meanwhile removes it: the write's
    // commit may land after the round read the database.
    {
        // Opens a write that has not committed yet. The file is already there but the flag is
        // still clear, so the flag alone cannot tell a settling round that something is pending.
        SyncWriteScope write;
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_FALSE(sync_dirty());
        settle_sync_dirty_marker();
        EXPECT_TRUE(std::filesystem::exists(marker));
        // Raised before the scope closes, so there is no moment at which neither the open write
        // nor the flag protects the marker.
        mark_sync_dirty();
    }
    EXPECT_TRUE(take_sync_dirty());
    settle_sync_dirty_marker();
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Another scope's marker found at attach raises the flag.
    auto other = sync_dirty_marker_path(dir / "other.db");
    // An empty file is enough: its presence is the message, not its content.
    write_text(other, "");
    attach_sync_dirty_marker(other);
    EXPECT_TRUE(sync_dirty());
    take_sync_dirty();
    attach_sync_dirty_marker({});
}

// Without a data key on this device nothing can be pushed until the person unlocks: one round, then the loop sleeps
// until a change instead of asking again every 1.5 s.
TEST_F(SyncLoops, PushLoopWaitsForThePersonWhenOnlyTheyCanUnblockIt)
{
    CloudDevice device(cloud);
    device.add_note("n");
    device.dirty->mark();
    auto requests = cloud.requests().size();
    std::vector<std::string> waits;
    // The device is signed in but has never unlocked. The loop waits 1500 ms, runs one round that
    // finds no key and then goes idle.
    sync_push_loop(device.env,
        { .sleep =
                [&](std::chrono::milliseconds wait) {
                    waits.push_back(fmt::format("{}", wait.count()));
                    // Ends the loop if it kept polling, so that a regression fails the comparison
                    // below instead of hanging.
                    return waits.size() < 6;
                },
            .wait_change =
                [&](std::uint64_t seen) {
                    waits.push_back("idle");
                    EXPECT_EQ(seen, device.dirty->changes());
                    return false;
                } });
    EXPECT_EQ(waits, (std::vector<std::string> { "1500", "idle" }));
    // The flag is still up, so the loop is idle because the round was blocked and not because
    // nothing was left to push.
    EXPECT_TRUE(device.dirty->get());
    // Asking the cloud cannot help without a key: the round asks nothing.
    EXPECT_EQ(cloud.requests().size(), requests);
}
