#pragma once

// hledger as the reference for the ledgers' sums: the generator writes the same random entries into a migrated
// database and into a journal, and hledger's balance report of the journal is read back as numbers.

#include "common/Result.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace Quill::Testing {

struct ProgramRun {
    int status { -1 };
    std::string output;
};

// Runs a command line of our own making (arguments single-quoted; none of them holds a quote) and collects its
// standard output; standard error joins it when the program fails, so the reason reaches the test's failure.
inline ProgramRun run_program(std::vector<std::string> const& arguments)
{
    std::string command;
    for (auto const& argument : arguments)
        command += "'" + argument + "' ";
    command += "2>&1";
    ProgramRun run;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return run;
    std::array<char, 65536> buffer;
    while (auto got = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        run.output.append(buffer.data(), got);
    int status = pclose(pipe.release());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct LedgerFiles {
    std::filesystem::path journal;
    std::filesystem::path projects_journal;
};

// Fills the migrated database at `db` with `count` daily entries and three projects, and writes the journals
// beside it.
inline Result<LedgerFiles> generate_ledger(
    std::filesystem::path const& source_dir, std::filesystem::path const& db, int count)
{
    LedgerFiles files { db.parent_path() / "gen.journal", db.parent_path() / "projects.journal" };
    auto run = run_program({ "/usr/bin/python3", (source_dir / "tests/ledger/gen_ledger.py").string(), "--db",
        db.string(), "--journal", files.journal.string(), "--projects-journal", files.projects_journal.string(),
        "--count", std::to_string(count) });
    if (run.status != 0)
        return fail(fmt::format("gen_ledger.py failed ({}): {}", run.status, run.output));
    return files;
}

// One balance report: the column names after "account", and each account's amounts in those columns.
struct BalanceReport {
    std::vector<std::string> columns;
    std::map<std::string, std::vector<std::int64_t>> accounts;
};

inline std::vector<std::string> csv_fields(std::string_view line)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.push_back(std::exchange(field, {}));
        else
            field += c;
    }
    fields.push_back(field);
    return fields;
}

// `hledger -f journal balance <arguments> -O csv`. A program that does not start or fails is an error naming why.
inline Result<BalanceReport> hledger_balance(std::filesystem::path const& journal, std::vector<std::string> arguments)
{
    std::vector<std::string> command { "hledger", "-f", journal.string(), "balance" };
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), { "-O", "csv" });
    auto run = run_program(command);
    if (run.status != 0)
        return fail(fmt::format("hledger did not run ({}): {}", run.status, run.output));
    BalanceReport report;
    std::size_t start = 0;
    bool header = true;
    while (start < run.output.size()) {
        auto end = run.output.find('\n', start);
        if (end == std::string::npos)
            end = run.output.size();
        auto fields = csv_fields(std::string_view(run.output).substr(start, end - start));
        start = end + 1;
        if (fields.size() < 2)
            continue;
        if (header) {
            report.columns.assign(fields.begin() + 1, fields.end());
            header = false;
            continue;
        }
        auto& amounts = report.accounts[fields[0]];
        for (std::size_t column = 1; column < fields.size(); ++column) {
            auto const& text = fields[column];
            std::int64_t amount = 0;
            auto [end_of_number, error] = std::from_chars(text.data(), text.data() + text.size(), amount);
            if (text.empty() || error != std::errc() || end_of_number != text.data() + text.size())
                return fail(fmt::format("hledger wrote an amount that is no integer: {}", text));
            amounts.push_back(amount);
        }
    }
    if (header)
        return fail("hledger wrote no report: " + run.output);
    return report;
}

} // namespace Quill::Testing
