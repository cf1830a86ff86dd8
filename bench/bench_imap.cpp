// The IMAP client against references run in the same process:
// - FetchBody/Client fetches one 30 MB message (BODY.PEEK[]) over TLS from a private dovecot, connect and login
//   included; FetchBody/Curl is libcurl's IMAP fetch of the same UID from the same server. Compare bytes per second.
// - SearchLine/Reader parses an untagged SEARCH line of 100,000 UIDs into numbers; SearchLine/Split is the same
//   line split at blanks and read with std::from_chars, the least any reader must do.
#include "CurlImap.h"
#include "mail/imap/ImapSession.h"
#include "support/Dovecot.h"

#include <benchmark/benchmark.h>
#include <charconv>
#include <csignal>
#include <fmt/format.h>
#include <memory>

using namespace Quill;
using namespace Quill::Imap;

namespace {

constexpr std::size_t MESSAGE_BYTES = 30 * 1024 * 1024;

Testing::Dovecot& dovecot()
{
    // Held by a static owner, so that the server is stopped when the benchmark exits.
    static std::unique_ptr<Testing::Dovecot> server = [] {
        std::signal(SIGPIPE, SIG_IGN);
        auto created = std::make_unique<Testing::Dovecot>();
        std::string message = "From: a@example.com\r\nTo: b@example.com\r\nSubject: large\r\n\r\n";
        std::string line(76, 'x');
        while (message.size() < MESSAGE_BYTES)
            message += line + "\r\n";
        created->save(message);
        return created;
    }();
    return *server;
}

void BM_FetchBody_Client(benchmark::State& state)
{
    auto& server = dovecot();
    ImapConnectOptions options;
    options.host = "localhost";
    options.port = static_cast<std::uint16_t>(server.imaps_port());
    options.username = Testing::Dovecot::USER;
    options.password = Testing::Dovecot::PASSWORD;
    options.mailbox = "INBOX";
    options.environment = [](char const*) -> std::optional<std::string> { return std::nullopt; };
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto source = imap_connect_login(options);
        if (!source) {
            state.SkipWithError(source.error().to_string().c_str());
            return;
        }
        auto fetched = imap_uid_fetch((*source)->client(), "1", "(BODY.PEEK[])");
        if (!fetched || fetched->empty()) {
            state.SkipWithError("fetch failed");
            return;
        }
        bytes += fetch_item(fetched->front(), "BODY[]")->text.size();
        imap_source_drop(std::move(*source));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_FetchBody_Curl(benchmark::State& state)
{
    auto& server = dovecot();
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (auto failure = Bench::curl_fetch_uid(server, 1, bytes)) {
            state.SkipWithError(failure->c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

std::string const& search_line()
{
    static std::string const line = [] {
        std::string text = "* SEARCH";
        for (int uid = 1; uid <= 100'000; ++uid)
            text += fmt::format(" {}", uid);
        return text;
    }();
    return line;
}

void BM_SearchLine_Reader(benchmark::State& state)
{
    auto const& line = search_line();
    for (auto _ : state) {
        auto response = parse_response(line);
        benchmark::DoNotOptimize(response->numbers.size());
    }
}

void BM_SearchLine_Split(benchmark::State& state)
{
    auto const& line = search_line();
    for (auto _ : state) {
        std::vector<std::uint32_t> uids;
        char const* position = line.data() + 8;
        char const* end = line.data() + line.size();
        while (position < end) {
            ++position;
            std::uint32_t value = 0;
            auto parsed = std::from_chars(position, end, value);
            uids.push_back(value);
            position = parsed.ptr;
        }
        benchmark::DoNotOptimize(uids.size());
    }
}

} // namespace

BENCHMARK(BM_FetchBody_Client)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FetchBody_Curl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SearchLine_Reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchLine_Split)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
