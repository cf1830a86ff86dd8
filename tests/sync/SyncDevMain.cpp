// syncdev: one device of the cloud sync as a process of its own, so that the credential stores of two devices
// (ZVK_CREDENTIAL_FILE) stay apart.
//
//   syncdev --data DIR --server URL --token T COMMAND [ARGS]
//   unlock PASSWORD | push | pull | add-mail ID ADDRESS PASSWORD | remove-mail ID | add-ai BASE_URL MODEL KEY |
//   remove-ai BASE_URL MODEL | dump
//
// Prints the command's answer as one JSON line; a failure is {"error": text} and exit status 1.
#include "ai/Provider.h"
#include "mail/Account.h"
#include "storage/Migrations.h"
#include "sync/SyncDrivers.h"
#include "sync/SyncTestSupport.h"

#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <vector>

using namespace Quill;

namespace {

struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
};

Arguments read_arguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.starts_with("--") && i + 1 < argc)
            arguments.options[word.substr(2)] = argv[++i];
        else
            arguments.words.push_back(std::move(word));
    }
    return arguments;
}

ErrorOr<Json> dump(Connection const& connection)
{
    Json mail = Json::array();
    for (auto const& row : TRY(mail_connectors_list(connection))) {
        auto credentials = mail_account_credentials(connection, row.id);
        mail.push_back({ { "address", row.config.username }, { "name", row.display_name },
            { "password", credentials ? credentials->password : std::string() } });
    }
    Json ai = Json::array();
    for (auto const& row : TRY(ai_provider_rows(connection))) {
        auto key = TRY(ai_key_load(connection, row.id));
        ai.push_back({ { "base_url", row.base_url }, { "model", row.model }, { "key", key.value_or("") },
            { "active", row.is_active } });
    }
    return Json { { "mail", mail }, { "ai", ai } };
}

ErrorOr<Json> run(Arguments const& arguments, SyncEnv const& env, SyncSession const& session)
{
    auto const& words = arguments.words;
    auto word = [&](std::size_t index) { return index < words.size() ? words[index] : std::string(); };
    auto command = word(0);
    if (command == "unlock")
        return Json(TRY(sync_unlock(env, word(1), session)));
    if (command == "push")
        return Json(int(TRY(sync_push_round(env, session))));
    if (command == "pull")
        return Json(TRY(sync_pull(env, session)));
    auto connection = TRY(open_db(*env.db, OPEN_READ_WRITE, true));
    if (command == "add-mail") {
        AccountConfig config { "imap.example.org", 993, true, word(2), "INBOX" };
        TRY(mail_account_upsert(connection, word(1), word(2), config, word(3), true));
        return Json(nullptr);
    }
    if (command == "remove-mail") {
        TRY(mail_account_remove(connection, word(1)));
        return Json(nullptr);
    }
    if (command == "add-ai") {
        auto provider = TRY(ai_provider_upsert(connection, std::nullopt, "服务", AiKind::OpenAi, word(1), word(2)));
        TRY(ai_provider_set_key(connection, provider.id, word(3)));
        return Json(provider.id);
    }
    if (command == "remove-ai") {
        TRY(ai_deleted_mark_deleted(connection, "openai", word(1), word(2)));
        return Json(TRY(ai_provider_apply_remote_delete(connection, "openai", word(1), word(2))));
    }
    if (command == "dump")
        return dump(connection);
    return std::unexpected(Error::invalid(fmt::format("unknown command {}", command)));
}

} // namespace

int main(int argc, char** argv)
{
    auto arguments = read_arguments(argc, argv);
    auto folder = std::filesystem::path(arguments.options["data"]);
    auto database = (folder / "quillstrand.db").string();
    SyncEnv env;
    env.keys = std::make_shared<CredentialSyncKeyStore>();
    env.cloud.base = arguments.options["server"];
    SyncSession session { arguments.options["token"], "u1" };
    env.session = [&] { return std::optional<SyncSession>(session); };
    env.kdf.cost = 1024;
    env.db = std::make_shared<DbHandle>(database);
    env.dirty = std::make_shared<Testing::MemoryDirtyFlag>();
    // A device process starts with unpushed changes.
    env.dirty->mark();
    env.now_ms = [] { return now_ms(); };
    env.emit = [](std::string_view, Json const&) -> Result<void> { return {}; };
    env.log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
    env.error_line = env.log;
    MigrationOptions migration;
    migration.product_documents_dir = folder / "Documents";
    auto answer = [&]() -> ErrorOr<Json> {
        TRY(migrate_db(*env.db, migration));
        return run(arguments, env, session);
    }();
    if (!answer) {
        fmt::print("{}\n", Json { { "error", answer.error().to_string() } }.dump());
        return 1;
    }
    fmt::print("{}\n", answer->dump());
    return 0;
}
