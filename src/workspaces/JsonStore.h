#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "platform/Paths.h"

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

namespace Quill {

// The small JSON stores of the shell (workspaces.json, launcher.json): how their files are read and written.

// A store file larger than this is treated as damaged rather than read into memory.
inline constexpr std::uint64_t JSON_STORE_MAX_BYTES = 16 * 1024 * 1024;

// The file `name` in the active scope's config folder, which is created when missing (the failure is
// "创建账号配置目录失败：{}", as the scope folders have it).
Result<std::filesystem::path> json_store_path(Platform::PathResolver const& paths, std::string_view name);

// What reading a store file found.
struct StoreFileText {
    enum class Kind {
        Missing, // no file (its metadata cannot be read)
        Blank, // empty or white space only
        Text, // `text` holds the file's UTF-8 text
        Damaged, // `text` holds why the file is unusable (too large, or beginning with a byte-order mark)
    };
    Kind kind { Kind::Missing };
    std::string text;
};

// The file's text; "读取失败：{}" when it cannot be read or is not UTF-8.
Result<StoreFileText> read_store_file(std::filesystem::path const& path);

// The pretty layout of every store: two blanks per level, ": " between key and value, UTF-8 unescaped, members in
// the record's order with `version` first, no line feed at the end.
std::string json_store_text(Json const& value);

// The record a store file's text holds, read strictly by `reader` (Json → Result<T>): none for a missing or blank
// file; the reason, unprefixed, for a file that is damaged, is not strict JSON or is not the record.
template<typename Read>
auto json_store_record(StoreFileText const& file, Read reader)
    -> Result<std::optional<typename decltype(reader(std::declval<Json const&>()))::value_type>>
{
    switch (file.kind) {
    case StoreFileText::Kind::Missing:
    case StoreFileText::Kind::Blank:
        return std::nullopt;
    case StoreFileText::Kind::Damaged:
        return fail(file.text);
    case StoreFileText::Kind::Text:
        break;
    }
    auto parsed = TRY(parse_json_strict(file.text));
    return TRY(reader(parsed));
}

// The record of the store file at `path`: "读取失败：…" when it cannot be read, "配置损坏（{path}）：{why}" when it
// holds no such record, none for a missing or blank file.
template<typename Read>
auto read_json_store(std::filesystem::path const& path, Read reader)
    -> Result<std::optional<typename decltype(reader(std::declval<Json const&>()))::value_type>>
{
    auto record = json_store_record(TRY(read_store_file(path)), reader);
    if (!record)
        return fail(fmt::format("配置损坏（{}）：{}", path.string(), record.error()));
    return record;
}

// Writes the pretty text to the sibling "….json.tmp" ("写入失败：{}") and renames it over the file ("保存失败：{}",
// the temporary file then stays). A text over JSON_STORE_MAX_BYTES, which the next read would refuse, is never
// written: "写入失败：文件超过 16 MiB 的上限", the file on disk unchanged.
Result<void> write_json_store(std::filesystem::path const& path, Json const& value);

// Members of one record object: a missing required key is "missing field `key`", a value of the wrong type
// "field `key`: …"; `optional` takes null as absent.
class RecordFields {
public:
    // "invalid type: …, expected struct {record}" for anything but an object.
    static Result<RecordFields> of(Json const& value, char const* record);

    template<typename Read>
    auto required(char const* key, Read reader) const -> decltype(reader(std::declval<Json const&>()))
    {
        auto found = m_object->find(key);
        if (found == m_object->end())
            return fail(fmt::format("missing field `{}`", key));
        return tagged(key, reader(*found));
    }

    template<typename Read>
    auto optional(char const* key, Read reader) const
        -> Result<std::optional<typename decltype(reader(std::declval<Json const&>()))::value_type>>
    {
        auto found = m_object->find(key);
        if (found == m_object->end() || found->is_null())
            return std::nullopt;
        return TRY(tagged(key, reader(*found)));
    }

    // A key with a default: none only when the key is missing; null is a value like any other, which `reader`
    // refuses unless it reads null.
    template<typename Read>
    auto defaulted(char const* key, Read reader) const
        -> Result<std::optional<typename decltype(reader(std::declval<Json const&>()))::value_type>>
    {
        auto found = m_object->find(key);
        if (found == m_object->end())
            return std::nullopt;
        return TRY(tagged(key, reader(*found)));
    }

    // An array member, each element read by `reader`.
    template<typename Read>
    auto list(char const* key, Read reader) const
        -> Result<std::vector<typename decltype(reader(std::declval<Json const&>()))::value_type>>
    {
        auto found = m_object->find(key);
        if (found == m_object->end())
            return fail(fmt::format("missing field `{}`", key));
        if (!found->is_array())
            return fail(fmt::format("field `{}`: invalid type: {}, expected a sequence", key, json_type_name(*found)));
        std::vector<typename decltype(reader(std::declval<Json const&>()))::value_type> out;
        out.reserve(found->size());
        for (std::size_t index = 0; index < found->size(); ++index) {
            auto element = reader((*found)[index]);
            if (!element)
                return fail(fmt::format("field `{}`, element {}: {}", key, index, element.error()));
            out.push_back(std::move(*element));
        }
        return out;
    }

private:
    explicit RecordFields(Json const& object)
        : m_object(&object)
    {
    }
    template<typename T>
    static Result<T> tagged(char const* key, Result<T> value)
    {
        if (!value)
            return fail(fmt::format("field `{}`: {}", key, value.error()));
        return value;
    }

    Json const* m_object;
};

} // namespace Quill
