#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Quill {

// One message's header data as a mail source (IMAP or Gmail) hands it to the item store. Texts are already decoded
// and valid UTF-8.
struct MailHeader {
    std::optional<std::int64_t> size;
    std::string subject; // "(无主题)" when the message has none
    std::string snippet; // both sources leave it empty; the store fills the stored snippet from the body
    std::string to;
    std::string cc;
    std::optional<std::string> from; // the bare sender address
    std::optional<std::string> message_id; // as received
    std::optional<std::string> message_id_norm; // lower case, no angle brackets, trimmed
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::int64_t uid { 0 };
    std::int64_t occurred_at { 0 }; // Unix milliseconds
    bool seen { false };
    bool flagged { false };
    bool has_attachment { false };
};

} // namespace Quill
