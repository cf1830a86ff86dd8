#include "storage/DbError.h"

namespace Quill {

std::string error_to_string(DbError const& error)
{
    return error.to_string();
}
}
