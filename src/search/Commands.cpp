#include "search/Commands.h"

#include "commands_decl/AppDb.h"
#include "search/Search.h"

#include <algorithm>
#include <optional>

namespace Quill {

namespace {

constexpr std::uint64_t DEFAULT_LIMIT = 20;
constexpr std::uint64_t MAX_LIMIT = 100;

std::uint64_t interface_limit(std::optional<std::uint64_t> limit)
{
    if (!limit)
        return DEFAULT_LIMIT;
    return std::clamp<std::uint64_t>(*limit, 1, MAX_LIMIT);
}

} // namespace

void register_search_commands(CommandRegistry& registry)
{
    registry.add_async("search_all", { "query", "limit" },
        [](std::string query, std::optional<std::uint64_t> limit, AppDb db) -> ErrorOr<std::vector<SearchHit>> {
            return db.run(
                { .failure_prefix = "检索失败：" }, [&](Connection& connection) -> DbResult<std::vector<SearchHit>> {
                    auto hits = run_search(connection, query, interface_limit(limit));
                    // A failing search statement answers SQLite's own words, without the storage prefix.
                    if (!hits && hits.error().kind() == Error::Kind::Sqlite)
                        return std::unexpected(Error::message(hits.error().text()));
                    return hits;
                });
        });
}

Feature search_feature()
{
    return { .name = "search", .register_commands = register_search_commands };
}

} // namespace Quill
