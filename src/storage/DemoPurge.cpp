#include "storage/DemoPurge.h"

#include "common/Confined.h"
#include "common/Unicode.h"
#include "platform/ProductFolder.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <system_error>
#include <vector>

namespace Quill {

namespace fs = std::filesystem;

namespace {

struct SampleProject {
    std::int64_t id;
    std::string folder;
};

bool is_sample_project_name(std::string_view name)
{
    return std::find(SAMPLE_PROJECT_NAMES.begin(), SAMPLE_PROJECT_NAMES.end(), name) != SAMPLE_PROJECT_NAMES.end();
}

// Strictly below `root`, compared component by component after both were resolved.
bool lies_strictly_inside(fs::path const& path, fs::path const& root)
{
    auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end() && path_it != path.end();
}

// The folder comes from a database row, which the cloud sync fills from another device: only a real folder named
// like a sample project and lying inside the product's Documents folder is ever removed, and symbolic links are
// neither followed to find it nor through while removing it.
void remove_sample_folder(std::string const& folder, std::optional<fs::path> const& documents_dir)
{
    if (trim_white_space(folder).empty())
        return;
    auto path = fs::path(folder);
    auto name = path.filename().empty() ? path.parent_path().filename() : path.filename();
    if (!is_sample_project_name(name.string()))
        return;
    std::string slashed = folder;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed.find("/velmorune/") == std::string::npos)
        return;
    if (!path.is_absolute() || !documents_dir)
        return;

    std::error_code error;
    auto status = fs::symlink_status(path, error);
    if (error || status.type() == fs::file_type::not_found)
        return;
    if (status.type() != fs::file_type::directory)
        return;
    // Compared as spelt, then removed by a walk from the documents folder that follows no link on the way (the
    // product folder itself included): what is removed is what was compared.
    auto normal = path.lexically_normal();
    if (!lies_strictly_inside(normal, documents_dir->lexically_normal()))
        return;
    auto target = ConfinedPath::in_root(*documents_dir, normal);
    if (!target)
        return;
    auto removed = confined_remove_tree(*target);
    if (!removed) {
        std::fprintf(stderr, "[demo-purge] 删除示例目录失败 %s：%s\n", folder.c_str(), removed.error().text.c_str());
        return;
    }
    std::fprintf(stderr, "[demo-purge] 已删除示例目录 %s\n", folder.c_str());
}

} // namespace

DbResult<std::int64_t> purge_demo_data(Connection const& connection)
{
    return purge_demo_data(connection, Platform::product_documents_dir());
}

DbResult<std::int64_t> purge_demo_data(Connection const& connection, std::optional<fs::path> const& documents_dir)
{
    std::vector<SampleProject> projects;
    {
        auto query
            = TRY(connection.prepare("SELECT id, COALESCE(folder, '') FROM project WHERE name IN (?,?,?,?,?,?)"));
        for (std::size_t i = 0; i < SAMPLE_PROJECT_NAMES.size(); ++i)
            TRY(query.bind(static_cast<int>(i + 1), SAMPLE_PROJECT_NAMES[i]));
        while (TRY(query.step()))
            projects.push_back({ TRY(query.column_int64(0)), TRY(query.column_text(1)) });
    }

    std::int64_t count = 0;
    if (projects.empty()) {
        for (auto name : DEMO_FLOW_NAMES)
            count += TRY(connection.execute("DELETE FROM workflow WHERE name = ?1 AND project_id IS NULL", name));
    } else {
        // The ids come from the database itself, never from outside.
        std::string ids;
        for (auto const& project : projects) {
            if (!ids.empty())
                ids += ',';
            ids += std::to_string(project.id);
        }
        TRY(connection.execute(fmt::format(
            "DELETE FROM plan_event WHERE plan_uid IN\n(SELECT uid FROM plan WHERE project_id IN ({}))", ids)));
        count += TRY(connection.execute(fmt::format("DELETE FROM plan WHERE project_id IN ({})", ids)));
        count += TRY(connection.execute(fmt::format("DELETE FROM document WHERE project_id IN ({})", ids)));
        count += TRY(connection.execute(
            fmt::format("DELETE FROM workflow WHERE project_id IN ({}) OR name = ? OR name = ?", ids),
            DEMO_FLOW_NAMES[0], DEMO_FLOW_NAMES[1]));
        count += TRY(connection.execute(fmt::format("DELETE FROM project WHERE id IN ({})", ids)));
        for (auto const& project : projects)
            remove_sample_folder(project.folder, documents_dir);
    }

    if (count != 0)
        std::fprintf(stderr, "[demo-purge] 清掉 %lld 行示例/演示数据\n", static_cast<long long>(count));
    return count;
}

} // namespace Quill
