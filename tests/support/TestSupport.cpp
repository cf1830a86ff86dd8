#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <time.h>
#include <unistd.h>

namespace Quill::Testing {

TempDir::TempDir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "quill-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(m_path, error);
}

ScopedEnv::~ScopedEnv()
{
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::set(char const* name, std::optional<std::string> value)
{
    char const* old = std::getenv(name);
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedHome::ScopedHome()
{
    auto home = m_dir.path().string();
    m_env.set("HOME", home);
    m_env.set("XDG_DATA_HOME", std::nullopt);
    m_env.set("XDG_CONFIG_HOME", std::nullopt);
    m_env.set("XDG_CACHE_HOME", std::nullopt);
    m_env.set("XDG_STATE_HOME", std::nullopt);
    m_env.set("XDG_RUNTIME_DIR", std::nullopt);
}

ScopedTimeZone::ScopedTimeZone(char const* zone)
{
    m_env.emplace("TZ", std::string(zone));
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    // Restore the variable first, then let the C library read the zone that is back.
    m_env.reset();
    ::tzset();
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t index = 0; index < times; ++index)
        out += piece;
    return out;
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

std::size_t count_occurrences(std::string_view text, std::string_view piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

void StderrCapture::start()
{
    std::fflush(stderr);
    m_dir.emplace();
    m_file = m_dir->path() / "stderr.txt";
    int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    m_saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

std::string StderrCapture::stop()
{
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    auto text = read_text(m_file);
    m_dir.reset();
    return text;
}

char const* plant_name(Plant plant)
{
    switch (plant) {
    case Plant::None:
        return "nothing planted";
    case Plant::Last:
        return "the last component";
    case Plant::Middle:
        return "a folder in the middle";
    case Plant::Root:
        return "the root's own folder";
    }
    return "?";
}

std::map<std::string, std::string> tree_snapshot(std::filesystem::path const& folder)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
        return entries;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        auto name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_symlink())
            entries[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            entries[name] = read_text(entry.path());
        else
            entries[name] = "/";
    }
    return entries;
}

} // namespace Quill::Testing
