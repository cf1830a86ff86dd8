/*
 * Sends a 1 MiB argument to commands of the application's feature list and checks that each
 * refusal stays short. The fixture registers the commands and gives the app a headless shell and a
 * recording opener; each table row then goes through refusal(), whose text is measured and
 * searched.
 */
#include "app/CommandModules.h"
#include "common/Json.h"
#include "platform/HeadlessShell.h"
#include "platform/Opener.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

class QuotedArgument : public Testing::CommandFixture {
protected:
    QuotedArgument()
        : CommandFixture(
            { [](CommandRegistry& registry) { register_feature_commands(registry, application_features()); } })
    {
        app.set_shell(&shell);
        app.manage<Platform::Opener>(std::make_shared<Platform::RecordingOpener>());
    }
    // The shell is a member of this class while the app comes from the base and outlives it, so
    // the app's pointer is cleared before the shell is destroyed.
    ~QuotedArgument() override { app.set_shell(nullptr); }

    Testing::ScopedHome home;
    Platform::HeadlessShell shell;
};

} // namespace

// A command that refuses an argument quotes at most an excerpt of it: a 1 MiB argument gives a short error, not a
// 1 MiB one.
TEST_F(QuotedArgument, RefusalsQuoteAnExcerptOfAHugeArgument)
{
    std::string const huge(1 << 20, 'q');
    // One letter more than an excerpt may hold. The letter is ASCII, so bytes and scalars count
    // alike, and finding this run in an error means the quote was too long.
    std::string const longest_quote(ERROR_EXCERPT_SCALARS + 1, 'q');
    struct Row {
        char const* command;
        Json arguments;
    };
    std::vector<Row> const rows {
        { "account_avatar_clear", { { "userId", huge } } },
        { "accounts_request", { { "method", "GET" }, { "path", "/" + huge } } },
        { "ai_list_models", { { "baseUrl", "http://" + huge }, { "key", "k" } } },
        { "ai_provider_save", { { "kind", huge }, { "baseUrl", "https://a.test" }, { "model", "m" } } },
        { "ai_test", { { "kind", huge }, { "baseUrl", "https://a.test" }, { "model", "m" } } },
        { "ai_run", { { "taskId", huge }, { "text", "t" } } },
        { "asset_path_kind", { { "path", "/" + huge } } },
        { "feed_add", { { "url", "ftp://" + huge } } },
        { "launcher_open", { { "kind", huge }, { "target", "t" } } },
        { "mail_account_onboard", { { "id", huge } } },
        { "sites_close", { { "windowLabel", huge } } },
    };
    for (auto const& row : rows) {
        auto error = refusal(row.command, row.arguments);
        EXPECT_FALSE(error.empty()) << row.command;
        // Bounds the whole message, wording included. The failure output is itself cut to 300
        // bytes, so a regression does not print a megabyte.
        EXPECT_LT(error.size(), 4096u) << row.command << ": " << error.substr(0, 300);
        EXPECT_EQ(error.find(longest_quote), std::string::npos) << row.command;
    }
}
