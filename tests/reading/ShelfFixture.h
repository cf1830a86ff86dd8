#pragma once

// Bookshelf commands over a real database file, with the account data folder in a temporary home.

#include "common/Json.h"
#include "common/Zip.h"
#include "support/CommandFixture.h"
#include "support/TestSupport.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Quill::Testing {

class ShelfFixture : public CommandFixture {
protected:
    ShelfFixture();
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path books() const;
    std::filesystem::path skins() const;
    std::filesystem::path app_data() const;
    // Files of a folder by name (none when it does not exist).
    static std::vector<std::string> names_in(std::filesystem::path const& folder);

    Json import(std::filesystem::path const& path);
    // A book row written directly, as an older version of the shelf left it: no copy, no digest.
    void insert_book(std::string const& id, std::string const& path,
        std::vector<std::pair<std::string, std::string>> const& chapters, std::string const& author = "");
    std::int64_t book_int(std::string const& id, std::string const& column) const;
    std::string book_text(std::string const& id, std::string const& column) const;

    // "第N章" headings, each followed by a body of `body_chars` letters.
    static std::string chaptered_text(int chapters, int body_chars = 30);

    ScopedHome home;
    std::int64_t clock_ms { 1'700'000'000'000 };
    std::atomic<bool> panic_in_task { false };
};

// The code of a UI error string ("" for plain text).
std::string error_code(std::string_view error);

struct EpubPage {
    std::string title;
    std::string body;
};

// An EPUB through the shared ZIP writer; `creator` empty leaves dc:creator out.
std::string make_epub(std::string const& title, std::string const& creator, std::vector<EpubPage> const& pages);

} // namespace Quill::Testing
