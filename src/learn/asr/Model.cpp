#include "learn/asr/Model.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/UserPath.h"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

bool holds_model_folder(fs::path const& root)
{
    std::error_code error;
    return fs::is_directory(sense_voice_dir(root), error);
}

} // namespace

std::optional<fs::path> asr_model_dir(
    std::optional<fs::path> const& resource_folder, std::optional<fs::path> const& development_resources)
{
    std::vector<fs::path> candidates;
    if (resource_folder) {
        candidates.push_back(*resource_folder / "resources");
        candidates.push_back(*resource_folder);
    }
    if (development_resources)
        candidates.push_back(*development_resources);
    for (auto const& candidate : candidates) {
        if (holds_model_folder(candidate))
            return candidate;
    }
    return std::nullopt;
}

fs::path sense_voice_dir(fs::path const& root)
{
    return root / "asr" / SENSE_VOICE_FOLDER;
}

std::vector<std::string> asr_missing_model_files(fs::path const& root)
{
    std::vector<std::string> missing;
    for (auto const* name : { SENSE_VOICE_MODEL_FILE, SENSE_VOICE_TOKENS_FILE }) {
        auto path = sense_voice_dir(root) / name;
        std::error_code error;
        if (!fs::is_regular_file(path, error))
            missing.push_back(path_text(path));
    }
    return missing;
}

Result<fs::path> asr_temp_dir(std::string_view prefix)
{
    fs::path base = "/tmp";
    if (auto tmpdir = env_text("TMPDIR"); tmpdir && !tmpdir->empty())
        base = *tmpdir;
    auto pattern = base / fmt::format("zvk-{}-{}-XXXXXX", prefix, ::getpid());
    if (auto created = create_private_dirs(base); !created)
        return fail(fmt::format("建不了临时目录 {}：{}", path_text(pattern), created.error()));
    std::string name = pattern.string();
    if (::mkdtemp(name.data()) == nullptr)
        return fail(fmt::format("建不了临时目录 {}：{}", path_text(pattern), errno_text(errno)));
    return fs::path(name);
}

} // namespace Quill
