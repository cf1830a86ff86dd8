#pragma once

// The ground of the folder scan tests: the mail fixture with a scripted MailSource double, the halted set of the
// fixture's MailState, and a clock the test moves.

#include "mail/AccountSync.h"
#include "mail/FolderScan.h"
#include "mail/MailFixture.h"

#include <map>
#include <variant>

namespace Quill::Testing {

// What a folder holds as a source shows it. Shared with the double, so a test changes it between scans.
inline constexpr std::monostate EMPTY_FETCH {};

struct FakeFolder {
    std::uint32_t uid_validity { 1 };
    std::optional<std::uint32_t> uid_next;
    std::vector<std::int64_t> uids;
    // A UID without an entry answers a header made from the UID; EMPTY_FETCH: nothing; a string: a failure.
    std::map<std::int64_t, std::variant<std::monostate, std::string, MailHeader>> answers;
    std::optional<std::string> open_failure;
    std::optional<std::string> list_failure;
    std::vector<std::int64_t> fetched; // every UID asked for, in order
    std::vector<std::int64_t> sent_ahead; // every UID whose fetch the scan started early, in order
    int drops { 0 };
};

class FakeSource final : public MailSource {
public:
    explicit FakeSource(std::shared_ptr<FakeFolder> folder)
        : m_folder(std::move(folder))
    {
    }
    void drop() override { ++m_folder->drops; }
    std::uint32_t uid_validity() const override { return m_folder->uid_validity; }
    std::optional<std::uint32_t> uid_next() const override { return m_folder->uid_next; }
    ErrorOr<std::vector<std::int64_t>> list_uids() override
    {
        if (m_folder->list_failure)
            return std::unexpected(Error::message(*m_folder->list_failure));
        return m_folder->uids;
    }
    ErrorOr<std::optional<MailHeader>> fetch_headers(std::int64_t uid) override
    {
        m_folder->fetched.push_back(uid);
        auto found = m_folder->answers.find(uid);
        if (found == m_folder->answers.end())
            return std::optional<MailHeader>(header_of(uid));
        if (std::holds_alternative<std::monostate>(found->second))
            return std::optional<MailHeader>();
        if (auto const* failure = std::get_if<std::string>(&found->second))
            return std::unexpected(Error::message(*failure));
        return std::optional<MailHeader>(std::get<MailHeader>(found->second));
    }

    void prefetch_headers(std::int64_t uid) override { m_folder->sent_ahead.push_back(uid); }

    // "Message {uid}", Message-ID "m{uid}@test", one minute apart.
    static MailHeader header_of(std::int64_t uid)
    {
        MailHeader mail;
        mail.uid = uid;
        mail.subject = fmt::format("Message {}", uid);
        mail.from = "sender@example.com";
        mail.message_id = fmt::format("<m{}@test>", uid);
        mail.message_id_norm = fmt::format("m{}@test", uid);
        mail.occurred_at = 1'700'000'000'000 + uid * 60'000;
        return mail;
    }

private:
    std::shared_ptr<FakeFolder> m_folder;
};

class SyncFixture : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        folder = std::make_shared<FakeFolder>();
        options.open_source = [this](DbHandle const&, MailSyncTarget const&) -> ErrorOr<std::unique_ptr<MailSource>> {
            if (folder->open_failure)
                return std::unexpected(Error::message(*folder->open_failure));
            return std::make_unique<FakeSource>(folder);
        };
        options.clock = [this] { return clock; };
    }

    MailState& state() { return *app.state<MailState>(); }

    MailSyncTarget target(std::string const& id = "acct", std::int64_t limit = 3)
    {
        return { id, "INBOX", GmailFolder { id, "INBOX" }, limit };
    }

    DbResult<FolderScanReport> scan(std::int64_t limit = 3)
    {
        clock += 1000;
        return mail_scan_folder(*handle, target("acct", limit), state(), options);
    }

    // A scan that must answer a report.
    FolderScanReport scanned(std::int64_t limit = 3)
    {
        auto report = scan(limit);
        EXPECT_TRUE(report) << (report ? "" : report.error().to_string());
        return report ? *report : FolderScanReport {};
    }

    std::int64_t folder_column(std::string const& column, std::string const& id = "acct")
    {
        return scalar(fmt::format("SELECT {} FROM mail_mailbox WHERE connector_id = '{}'", column, id));
    }

    std::optional<std::string> folder_text(std::string const& column, std::string const& id = "acct")
    {
        return *raw().query_row(fmt::format("SELECT {} FROM mail_mailbox WHERE connector_id = '{}'", column, id),
            [](Statement& row) { return row.column_optional_text(0); });
    }

    static std::vector<std::int64_t> range(std::int64_t first, std::int64_t last)
    {
        std::vector<std::int64_t> values;
        for (auto uid = first; uid <= last; ++uid)
            values.push_back(uid);
        return values;
    }

    std::shared_ptr<FakeFolder> folder;
    ScanOptions options;
    std::int64_t clock { 1'800'000'000'000 };
};

} // namespace Quill::Testing
