#include "workspaces/Commands.h"

#include "workspaces/WorkspaceStore.h"

namespace Quill {

template<>
struct JsonArg<WorkspaceStore> {
    static Result<WorkspaceStore> read(Json const& value) { return workspace_store_from_json(value); }
};

void register_workspaces_commands(CommandRegistry& registry)
{
    registry.add_sync("workspaces_load", {},
        [](App& app) -> Result<Json> { return workspace_store_to_json(TRY(workspaces_store_read(app.paths()))); });
    registry.add_sync("workspaces_save", { "store" }, [](WorkspaceStore store, App& app) -> Result<Json> {
        return workspace_store_to_json(TRY(workspaces_store_save(app.paths(), store)));
    });
}

Feature workspaces_feature()
{
    return {
        .name = "workspaces",
        .register_commands = register_workspaces_commands,
    };
}

} // namespace Quill
