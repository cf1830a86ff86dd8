#include "context/Commands.h"

#include "commands_decl/AppDb.h"
#include "common/System.h"
#include "context/Context.h"

namespace Quill {

void register_context_commands(CommandRegistry& registry)
{
    registry.add_async("context_capture", { "request" }, [](ContextRequest request, AppDb db) {
        return db.run({ .access = DbAccess::ReadOnly, .failure_prefix = "读取上下文失败：" },
            [&](Connection& connection) { return capture_context(connection, request, now_ms()); });
    });
}

Feature context_feature()
{
    return { .name = "context", .register_commands = register_context_commands };
}

} // namespace Quill
