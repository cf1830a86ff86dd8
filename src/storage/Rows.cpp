#include "storage/Rows.h"

namespace Quill {

DbResult<std::vector<IdTextCount>> collect_id_text_count_rows(Statement& statement)
{
    std::vector<IdTextCount> rows;
    while (TRY(statement.step())) {
        auto id = TRY(statement.column_int64(0));
        auto text = TRY(statement.column_text(1));
        auto count = TRY(statement.column_int64(2));
        rows.emplace_back(id, std::move(text), count);
    }
    return rows;
}

DbResult<std::vector<TextCountSum>> collect_text_count_sum_rows(Statement& statement)
{
    std::vector<TextCountSum> rows;
    while (TRY(statement.step())) {
        auto text = TRY(statement.column_text(0));
        auto count = TRY(statement.column_int64(1));
        auto sum = TRY(statement.column_int64(2));
        rows.emplace_back(std::move(text), count, sum);
    }
    return rows;
}

} // namespace Quill
