#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"
#include "lib/States.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// What a running turn shares with the rest of the application: the cancel slot, the busy count behind `pet:busy`
// and the progress sink behind `agent:fileop`.

// A new cancel flag, also placed in the slot (the turn started last owns it).
std::shared_ptr<std::atomic<bool>> register_run_cancel(AgentCancel& cancel);
// Empties the slot when it still holds this very flag.
void release_run_cancel(AgentCancel& cancel, std::shared_ptr<std::atomic<bool>> const& flag);

// Held by each running turn: `pet:busy` true when the first starts, false when the last ends. The count never goes
// below zero.
class PetBusyGuard {
public:
    explicit PetBusyGuard(App const& app);
    ~PetBusyGuard();
    PetBusyGuard(PetBusyGuard const&) = delete;
    PetBusyGuard& operator=(PetBusyGuard const&) = delete;

    static std::uint32_t running();

private:
    App const& m_app;
};

struct FileOpProgress {
    std::string label;
    std::uint32_t done { 0 };
    std::uint32_t total { 0 };
};
// {"done", "total", "label"}.
Json file_op_progress_json(FileOpProgress const& progress);

// The sink holds one callback while a turn runs; the file tools report each operation through it.
void install_fileop_emitter(App const& app);
void remove_fileop_emitter();
void report_fileop_progress(std::uint32_t done, std::uint32_t total, std::string_view label);

// --- Attachments ----------------------------------------------------------------------------------------------

inline constexpr std::size_t ATTACHMENT_MAX_BYTES = 26'214'400;
inline constexpr char const* ATTACHMENT_FOLDER = "agent-attachments";

// Strict standard base64 decoded, not empty, at most 26,214,400 bytes.
Result<std::string> decode_attachment_payload(std::string_view data);
// The last piece of the name, control and reserved characters dropped, at most 120 characters, blanks and dots
// trimmed; "附件" when nothing is left.
std::string clean_attachment_name(std::string_view name);
// Stores the decoded bytes as "{ms}-{name}" in the attachment folder under `data_dir` (created when missing) and
// answers the path.
Result<std::filesystem::path> store_attachment(
    std::filesystem::path const& data_dir, std::string_view name, std::string_view bytes, std::int64_t now);

// The images a message may carry: image files inside the canonical attachment folder, as canonical paths in the
// given order; other file types and missing files are dropped, a file elsewhere (also through a link) is refused.
// None when nothing is kept.
Result<std::optional<std::string>> attachment_refs(
    std::filesystem::path const& data_dir, std::vector<std::string> const& images);

} // namespace Quill
