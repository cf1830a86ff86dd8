#include "common/Url.h"
#include "common/UserPath.h"
#include "learn/media/VideoSite.h"
#include "net/GuardedGet.h"
#include "net/HttpStatus.h"
#include "net/PublicHost.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace {

constexpr unsigned MAX_REDIRECTS = 10;
constexpr char const* NOT_PUBLIC = "音轨地址指向本机或局域网，已拒绝下载";

// The target file, created at the first byte of the audio, written in pieces of VIDEO_AUDIO_BUFFER bytes, with
// progress after each write when the length is known. Its first failure is kept and stops the transfer.
class AudioFile {
public:
    AudioFile(std::filesystem::path const& path, std::int64_t material_id, AsrEventSink const& events)
        : m_path(path)
        , m_material_id(material_id)
        , m_events(events)
    {
        m_buffer.reserve(VIDEO_AUDIO_BUFFER);
    }
    ~AudioFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    AudioFile(AudioFile const&) = delete;
    AudioFile& operator=(AudioFile const&) = delete;

    // The exact length of the body to come, when the response announced it.
    void expect(std::optional<std::uint64_t> exact_length)
    {
        if (exact_length && *exact_length > 0) {
            m_expected = *exact_length;
            m_step = std::max<std::uint64_t>(*exact_length / 10, 1);
        }
    }

    bool receive(std::string_view bytes)
    {
        if (m_fd < 0 && !open())
            return false;
        m_received += bytes.size();
        while (!bytes.empty()) {
            auto taken = std::min(bytes.size(), VIDEO_AUDIO_BUFFER - m_buffer.size());
            m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
            bytes.remove_prefix(taken);
            if (m_buffer.size() == VIDEO_AUDIO_BUFFER && !flush())
                return false;
        }
        return true;
    }

    // Writes what is left and closes the file.
    ErrorOr<void> finish()
    {
        if (m_fd >= 0 && !flush())
            return std::unexpected(std::move(*m_failure));
        if (m_fd >= 0 && ::close(std::exchange(m_fd, -1)) != 0)
            return std::unexpected(Error::message(fmt::format("写临时文件失败：{}", std::strerror(errno))));
        return {};
    }

    std::optional<Error> const& failure() const { return m_failure; }
    // Bytes received so far, written or not.
    std::uint64_t received() const { return m_received; }

private:
    bool open()
    {
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (m_fd < 0) {
            m_failure = Error::message(fmt::format("建不了临时文件 {}：{}", path_text(m_path), std::strerror(errno)));
            return false;
        }
        return true;
    }

    bool flush()
    {
        std::size_t at = 0;
        while (at < m_buffer.size()) {
            auto written = ::write(m_fd, m_buffer.data() + at, m_buffer.size() - at);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_failure
                    = Error::message(fmt::format("写临时文件失败：{}", std::strerror(written < 0 ? errno : ENOSPC)));
                return false;
            }
            at += static_cast<std::size_t>(written);
        }
        m_count += m_buffer.size();
        m_buffer.clear();
        if (m_expected > 0 && (m_count >= m_expected || m_count - m_reported >= m_step)) {
            emit_asr_progress(
                m_events, m_material_id, "download", static_cast<std::uint32_t>(m_count * 100 / m_expected), 100);
            m_reported = m_count;
        }
        return true;
    }

    std::filesystem::path m_path;
    std::int64_t m_material_id;
    AsrEventSink const& m_events;
    int m_fd { -1 };
    std::vector<char> m_buffer;
    std::uint64_t m_received { 0 };
    // Bytes written to the file.
    std::uint64_t m_count { 0 };
    std::uint64_t m_reported { 0 };
    // Progress is on when the length is known and not 0.
    std::uint64_t m_expected { 0 };
    std::uint64_t m_step { 1 };
    std::optional<Error> m_failure;
};

Error download_failure(std::string text)
{
    return Error::remote("下载音频失败：" + text);
}

// The public-host guard's verdict on one hop as this download's failure.
Error refusal_error(Net::HostRefusal const& refusal, std::string const& host)
{
    switch (refusal.kind) {
    case Net::HostRefusalKind::ResolveFailed:
        return download_failure(fmt::format("无法解析主机 {}：{}", host, refusal.detail));
    case Net::HostRefusalKind::NoAddress:
        return download_failure(fmt::format("主机 {} 没有解析到任何地址", host));
    default:
        return Error::invalid(NOT_PUBLIC);
    }
}

// "1 GiB" for whole GiB, else "N MiB" or "N 字节".
std::string limit_text(std::uint64_t bytes)
{
    constexpr std::uint64_t MIB = 1024 * 1024;
    if (bytes % (1024 * MIB) == 0)
        return fmt::format("{} GiB", bytes / (1024 * MIB));
    if (bytes % MIB == 0)
        return fmt::format("{} MiB", bytes / MIB);
    return fmt::format("{} 字节", bytes);
}

} // namespace

ErrorOr<void> download_video_audio(std::string const& url, std::filesystem::path const& target,
    std::int64_t material_id, AsrEventSink const& events, VideoSiteConfig const& config)
{
    AudioFile file(target, material_id, events);
    auto parsed = Url::parse(url);
    if (!parsed)
        return std::unexpected(download_failure(fmt::format("地址无法解析（{}）", parsed.error())));
    Net::GuardedGetOptions options { .config = video_site_client_config(),
        .body_limit = Net::BodyLimit { config.download_limit + Net::STREAMED_READ_SIZE },
        .max_redirects = MAX_REDIRECTS,
        .prepare = {} };
    options.prepare = [&](Net::HttpRequest& request) {
        request.header("Referer", config.home_page);
        request.stall = Net::HttpStall {
            .bytes_per_second = config.stall_bytes_per_second, .time = config.stall_time, .ceiling = std::nullopt
        };
    };
    bool too_large = false;
    Net::HttpBodySink sink {
        // Another status (a refusal) ends the transfer before its body: only its head is used.
        .on_head =
            [&](Net::HttpResponse const& head, std::optional<std::uint64_t> exact_length) {
                if (head.status < 200 || head.status > 299)
                    return false;
                if (exact_length && *exact_length > config.download_limit) {
                    too_large = true;
                    return false;
                }
                file.expect(exact_length);
                return true;
            },
        // A body without a length stops before the piece that would cross the limit.
        .on_chunk =
            [&](std::string_view chunk) {
                if (chunk.size() > config.download_limit - file.received()) {
                    too_large = true;
                    return false;
                }
                return file.receive(chunk);
            },
    };
    // Every hop, redirects included, through the public-host guard.
    auto response = Net::guarded_streamed_get(std::move(*parsed), options, sink);
    if (file.failure())
        return std::unexpected(*file.failure());
    if (too_large)
        return std::unexpected(download_failure(fmt::format("音频超过 {} 上限", limit_text(config.download_limit))));
    if (!response) {
        auto const& failure = response.error();
        using Kind = Net::GuardedGetFailure::Kind;
        switch (failure.kind) {
        case Kind::NotWeb:
            return std::unexpected(Error::invalid("音轨地址不是 http(s)，已拒绝下载"));
        case Kind::Refused:
            return std::unexpected(refusal_error(failure.refusal.value_or(Net::HostRefusal {}), failure.host));
        case Kind::BadRedirect:
            return std::unexpected(download_failure(fmt::format("重定向地址无效（{}）", failure.detail)));
        case Kind::TooManyRedirects:
            return std::unexpected(download_failure(fmt::format("重定向次数过多（上限 {}）", MAX_REDIRECTS)));
        case Kind::ClientBuild:
            return std::unexpected(Error::remote(
                "建不了 HTTP 客户端：" + Net::error_chain_text(failure.error.value_or(Net::HttpError {}))));
        case Kind::Request:
            break;
        }
        auto const error = failure.error.value_or(Net::HttpError {});
        auto text = Net::error_chain_text(error);
        // Broken off inside the response: after its first bytes (a stall, a cut) or in a body that never came.
        if (error.after_response_bytes || error.kind == Net::HttpErrorKind::Body)
            return std::unexpected(Error::remote("下载音频中断：" + text));
        return std::unexpected(download_failure(text));
    }
    auto status = response->status;
    if (status < 200 || status > 299)
        return std::unexpected(download_failure("服务器返回 " + Net::http_status_text(status)));
    if (file.received() == 0)
        return std::unexpected(Error::remote("下载回来的音频是空的"));
    return file.finish();
}

} // namespace Quill
