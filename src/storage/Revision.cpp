#include "storage/Revision.h"

#include <fmt/format.h>

namespace Quill {

void to_json(Json& json, SaveResult const& result)
{
    json = Json::object();
    json["id"] = result.id;
    json["rev"] = result.rev;
}

DbError rev_conflict_error(std::string_view entity, std::int64_t given, std::int64_t stored, std::int64_t id)
{
    return DbError::conflict(fmt::format(
        "这条{}已被别处改过（你看到的是第 {} 版，现在是第 {} 版）。刷新后再保存，否则会把对方的修改覆盖掉（id={}）",
        entity, given, stored, id));
}

} // namespace Quill
