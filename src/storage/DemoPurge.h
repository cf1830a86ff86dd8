#pragma once

#include "storage/Database.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace Quill {

// The projects and the workflow that earlier builds seeded into every new database. The separator is a space,
// U+00B7 and a space.
inline constexpr std::array<std::string_view, 6> SAMPLE_PROJECT_NAMES = {
    "示例 · 秋季新品发布",
    "Sample · Autumn Drop",
    "示例 · 周末露营清单",
    "Sample · Weekend Camping",
    "示例 · 读书计划",
    "Sample · Weekly Reading",
};

inline constexpr std::array<std::string_view, 2> DEMO_FLOW_NAMES = {
    "演示流程（不需要任何模型）",
    "Demo flow (no model needed)",
};

// Deletes the sample projects still present (live or trashed) with their plans, plan events, documents and
// workflows, and the demo workflows; then removes the sample project folders that lie inside
// `product_documents_dir`. Returns the number of deleted plans, documents, workflows and projects.
// Runs on the migration connection; each statement stands on its own.
DbResult<std::int64_t> purge_demo_data(Connection const& connection);
DbResult<std::int64_t> purge_demo_data(
    Connection const& connection, std::optional<std::filesystem::path> const& product_documents_dir);

} // namespace Quill
