#pragma once

#include "common/Result.h"
#include "storage/MailState.h"

#include <string>

namespace Quill {

// The refusal of account data in the guest scope (plain text, no code).
inline constexpr char const* NOT_SIGNED_IN = "未登录：请先用账号密码解锁，才能访问素材与文档。";

// The account id of the signed-in scope, or the refusal.
Result<std::string> require_signed_in_scope();
// The gate above, then the active database handle (or "数据库尚未初始化").
Result<DbHandleRef> require_signed_in_db(MailState const& state);
}
