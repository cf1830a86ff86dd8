#include "office/Commands.h"

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "lib/Runtime.h"
#include "office/Office.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace {

// A file opened for a preview: regular, within the limit, its size as first seen.
struct OpenedFile {
    int fd { -1 };
    std::uint64_t size { 0 };
};

class FileGuard {
public:
    explicit FileGuard(int fd)
        : m_fd(fd)
    {
    }
    ~FileGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileGuard(FileGuard const&) = delete;
    FileGuard& operator=(FileGuard const&) = delete;
    int release() { return std::exchange(m_fd, -1); }
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string too_large(std::uint64_t size, std::string_view ending)
{
    return fmt::format("这个文件有 {} 字节，超过 {} 字节上限，{}", size, OFFICE_FILE_LIMIT, ending);
}

// No directory, nothing but a regular file (a FIFO would block a pool thread for good and /dev/zero never ends),
// within the size limit.
Result<void> check_kind_and_size(struct stat const& info, std::string_view size_ending)
{
    if (S_ISDIR(info.st_mode))
        return fail("这是一个目录，不是文档");
    if (!S_ISREG(info.st_mode))
        return fail("这不是普通文件，不在应用内打开");
    if (static_cast<std::uint64_t>(info.st_size) > OFFICE_FILE_LIMIT)
        return fail(too_large(static_cast<std::uint64_t>(info.st_size), size_ending));
    return {};
}

// The checks both commands share: metadata following links, no directory, nothing but a regular file, the size.
Result<struct stat> checked_metadata(std::filesystem::path const& path, std::string_view size_ending)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return fail("打不开这个文件：" + errno_text(errno));
    TRY(check_kind_and_size(info, size_ending));
    return info;
}

// Opens without blocking and checks what was opened, which may differ from what the metadata described.
Result<int> open_regular(std::filesystem::path const& path, std::string_view open_failure, std::string_view size_ending)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(std::string(open_failure) + errno_text(errno));
    FileGuard guard(fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return fail(std::string(open_failure) + errno_text(errno));
    TRY(check_kind_and_size(info, size_ending));
    return guard.release();
}

std::string lower_extension(std::filesystem::path const& path)
{
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return ascii_lower(name.substr(dot + 1));
}

Result<OfficeOpenResult> office_open(std::string_view path_text)
{
    auto path = expand_user_path(path_text);
    auto info = TRY(checked_metadata(path, "不在应用内打开"));
    auto extension = lower_extension(path);
    enum class Reader { Word, Slides, Sheets };
    Reader reader;
    if (extension == "docx" || extension == "docm")
        reader = Reader::Word;
    else if (extension == "pptx" || extension == "pptm")
        reader = Reader::Slides;
    else if (extension == "xlsx" || extension == "xlsm")
        reader = Reader::Sheets;
    else
        return fail("暂不支持在应用内预览 ." + extension + " 文件");

    auto fd = TRY(open_regular(path, "文件错误：", "不在应用内打开"));
    OfficeOpenResult result;
    result.bytes = static_cast<std::int64_t>(info.st_size);
    switch (reader) {
    case Reader::Word:
        result.doc = TRY(extract_docx_text(fd));
        break;
    case Reader::Slides:
        result.doc = TRY(extract_pptx(fd));
        break;
    case Reader::Sheets:
        result.doc = TRY(extract_xlsx(fd));
        break;
    }
    return result;
}

Result<std::string> office_bytes(std::string_view path_text)
{
    auto path = expand_user_path(path_text);
    TRY(checked_metadata(path, "不在应用内预览"));
    FileGuard file(TRY(open_regular(path, "读文件失败：", "不在应用内预览")));
    // At most one byte past the limit: a file that grew since the check gets the size text.
    std::string bytes;
    std::uint64_t total = 0;
    char buffer[1 << 16];
    while (total <= OFFICE_FILE_LIMIT) {
        auto wanted = std::min<std::uint64_t>(sizeof buffer, OFFICE_FILE_LIMIT + 1 - total);
        auto got = ::read(file.get(), buffer, static_cast<std::size_t>(wanted));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail("读文件失败：" + errno_text(errno));
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        total += static_cast<std::uint64_t>(got);
    }
    if (total > OFFICE_FILE_LIMIT)
        return fail(too_large(total, "不在应用内预览"));
    return base64_encode(bytes);
}

// The work in the blocking pool when called from a command task; where it is otherwise.
template<typename Work>
auto in_blocking_pool(Work work) -> decltype(work())
{
    return Runtime::block_on_if_task(std::move(work), [](std::string text) { return text; });
}

} // namespace

void register_office_commands(CommandRegistry& registry)
{
    registry.add_async("office_open", { "path" }, [](std::string path) -> Result<JsonText> {
        return in_blocking_pool([&]() -> Result<JsonText> { return office_json_text(TRY(office_open(path))); });
    });
    registry.add_async("office_bytes", { "path" },
        [](std::string path) -> Result<std::string> { return in_blocking_pool([&] { return office_bytes(path); }); });
}

Feature office_feature()
{
    return { .name = "office", .register_commands = register_office_commands };
}

} // namespace Quill
