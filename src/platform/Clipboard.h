#pragma once

#include "common/Result.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Platform {

// The desktop's clipboard (its CLIPBOARD selection), as text. Called from worker threads.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; empty when it holds none, holds something other than text, or cannot be reached.
    virtual std::string read_text() = 0;
    // At most the first `max_bytes` bytes of the clipboard's text (a character may be cut at the end), for a reader
    // that keeps only so much: another program may hold a text of any size there. Default: read_text() cut.
    virtual std::string read_text_prefix(std::size_t max_bytes)
    {
        auto text = read_text();
        if (text.size() > max_bytes)
            text.resize(max_bytes);
        return text;
    }
    // Puts `text` on the clipboard; the error is the reason it could not be set.
    virtual Result<void> set_text(std::string_view text) = 0;
    // Offers `bytes` as "image/png", unexamined; the error is the reason it could not be set.
    virtual Result<void> set_png(std::string_view) { return fail("this clipboard takes text only"); }
    // Offers the files as a file list ("text/uri-list" and "x-special/gnome-copied-files" with file:// URIs) and as
    // UTF-8 text (the paths joined by "\n"); the error is the reason it could not be set.
    virtual Result<void> set_files(std::vector<std::filesystem::path> const&)
    {
        return fail("this clipboard takes text only");
    }
    // At exit: text this application put on the clipboard is handed to the desktop's clipboard manager, so it stays
    // on the clipboard after the process ends. Nothing happens when the text is someone else's or no manager runs.
    virtual void keep_after_exit() { }
};

// A clipboard in memory that counts its reads, for tests.
class MemoryClipboard final : public Clipboard {
public:
    std::string read_text() override
    {
        ++m_reads;
        std::lock_guard guard(m_lock);
        return m_text;
    }
    Result<void> set_text(std::string_view text) override
    {
        std::lock_guard guard(m_lock);
        m_text = text;
        return {};
    }
    Result<void> set_png(std::string_view bytes) override
    {
        std::lock_guard guard(m_lock);
        m_png = bytes;
        return {};
    }
    Result<void> set_files(std::vector<std::filesystem::path> const& paths) override
    {
        std::lock_guard guard(m_lock);
        m_files = paths;
        return {};
    }
    std::vector<std::filesystem::path> files() const
    {
        std::lock_guard guard(m_lock);
        return m_files;
    }
    std::string png() const
    {
        std::lock_guard guard(m_lock);
        return m_png;
    }
    std::string text() const
    {
        std::lock_guard guard(m_lock);
        return m_text;
    }
    int reads() const { return m_reads; }

private:
    mutable std::mutex m_lock;
    std::string m_text;
    std::string m_png;
    std::vector<std::filesystem::path> m_files;
    std::atomic<int> m_reads { 0 };
};

} // namespace Quill::Platform
