#include "writing/Commands.h"

#include "commands_decl/AppDb.h"
#include "commands_decl/Gates.h"
#include "common/Error.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "platform/FileDialog.h"
#include "writing/Docx.h"
#include "writing/Export.h"
#include "writing/Store.h"

#include <cstdio>
#include <memory>

namespace Quill {

namespace {

using Clock = std::function<std::int64_t()>;

// The content of one export; an empty result is refused before any dialog opens.
ErrorOr<std::string> export_content(WritingBook const& book, ExportFormat format)
{
    switch (format) {
    case ExportFormat::Text:
        return plain_text_export(book.title, book.body);
    case ExportFormat::Markdown:
        return markdown_export(book.title, book.body);
    case ExportFormat::Docx: {
        auto package = build_docx_package(trim_white_space(book.title), book.body);
        if (!package)
            return std::unexpected(Error::message(
                ui_error_string("writing.export_docx", { package.error() }, "生成 Word 文档失败：" + package.error())));
        return std::move(*package);
    }
    }
    return std::string();
}

// The save dialog; nothing when the user cancelled or no dialog could be shown (said once on standard error).
std::optional<std::filesystem::path> ask_save_path(App& app, std::string_view title, ExportFormat format)
{
    Platform::SaveFileOptions options;
    options.prompt = ui_english() ? "Export book" : "导出这本书";
    options.default_name = default_export_name(title, format);
    options.default_folder = default_export_folder(app.paths().document_dir());
    auto dialog = app.state<Platform::FileDialog>();
    if (!dialog) {
        std::fprintf(stderr, "[writing] 没有可用的保存对话框\n");
        return std::nullopt;
    }
    auto chosen = dialog->choose_save_path(options);
    if (!chosen) {
        std::fprintf(stderr, "[writing] 保存对话框打不开：%s\n", chosen.error().c_str());
        return std::nullopt;
    }
    if (!*chosen || chosen->value().empty())
        return std::nullopt;
    return with_export_extension(std::move(chosen->value()), format);
}

ErrorOr<std::optional<std::string>> export_book(App& app, DbHandle const& handle, std::int64_t id, ExportFormat format)
{
    WritingBook book;
    {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        book = TRY(load_book(connection, id));
    }
    auto content = TRY(export_content(book, format));
    if (content.empty())
        return std::unexpected(Error::message(ui_error_string("writing.export_empty", {}, "导出失败：没有可写的内容")));
    auto path = ask_save_path(app, book.title, format);
    if (!path)
        return std::optional<std::string>();
    if (auto written = replace_file(*path, content); !written)
        return std::unexpected(Error::message(
            ui_error_string("writing.export_write", { written.error() }, "写入失败：" + written.error())));
    return std::optional<std::string>(path_text(*path));
}

void register_book_commands(CommandRegistry& registry, Clock const& clock)
{
    registry.add_async("writing_books", {}, [](AppDb db) -> ErrorOr<std::vector<WritingBookRow>> {
        TRY(require_signed_in_scope());
        return db.run(
            { .failure_prefix = "读取书架失败：" }, [](Connection& connection) { return list_books(connection); });
    });
    registry.add_async("writing_book_get", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<WritingBook> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取这本书失败：" },
            [&](Connection& connection) { return load_book(connection, id); });
    });
    registry.add_async("writing_book_save", { "id", "rev", "title", "body", "outline", "chars" },
        [clock](std::optional<std::int64_t> id, std::optional<std::int64_t> rev, std::string title, std::string body,
            std::string outline, std::int64_t chars, AppDb db) -> ErrorOr<SaveResult> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "保存失败：" }, [&](Connection& connection) {
                return save_book(connection, id, rev, title, body, outline, chars, clock());
            });
        });
    registry.add_async("writing_book_delete", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<void> {
        TRY(require_signed_in_scope());
        return db.run(
            { .failure_prefix = "删除失败：" }, [&](Connection& connection) { return delete_book(connection, id); });
    });
    registry.add_async("writing_book_export", { "id", "format" },
        [](std::int64_t id, std::string format, App& app, AppDb db) -> ErrorOr<std::optional<std::string>> {
            // The format is checked before the gate: a caller learns of a wrong format in any scope.
            auto chosen = parse_export_format(format);
            if (!chosen)
                return std::unexpected(Error::invalid(
                    ui_error_string("writing.export_format", { format }, "不支持的导出格式：" + format)));
            TRY(require_signed_in_scope());
            return db.run_with_handle({ .failure_prefix = "导出失败：" },
                [&](DbHandle const& handle) { return export_book(app, handle, id, *chosen); });
        });
}

void register_entry_commands(CommandRegistry& registry, Clock const& clock)
{
    registry.add_async(
        "writing_entries", { "bookId" }, [](std::int64_t book_id, AppDb db) -> ErrorOr<std::vector<WritingEntry>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取资料库失败：" },
                [&](Connection& connection) { return list_entries(connection, book_id); });
        });
    registry.add_async("writing_entry_save", { "id", "bookId", "kind", "name", "role", "note" },
        [clock](std::optional<std::int64_t> id, std::int64_t book_id, std::string kind, std::string name,
            std::string role, std::string note, AppDb db) -> ErrorOr<std::int64_t> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "保存资料失败：" }, [&](Connection& connection) {
                return save_entry(connection, id, book_id, kind, name, role, note, clock());
            });
        });
    registry.add_async("writing_entry_delete", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<void> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "删除资料失败：" },
            [&](Connection& connection) { return delete_entry(connection, id); });
    });
}

void register_snapshot_commands(CommandRegistry& registry, Clock const& clock)
{
    registry.add_async("writing_snapshots", { "bookId" },
        [](std::int64_t book_id, AppDb db) -> ErrorOr<std::vector<WritingSnapshotRow>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取版本历史失败：" },
                [&](Connection& connection) { return list_snapshots(connection, book_id); });
        });
    registry.add_async("writing_snapshot_get", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<WritingSnapshot> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取这一版失败：" },
            [&](Connection& connection) { return get_snapshot(connection, id); });
    });
    registry.add_async("writing_snapshot_save", { "bookId", "title", "body", "outline", "chars", "kind" },
        [clock](std::int64_t book_id, std::string title, std::string body, std::string outline, std::int64_t chars,
            std::string kind, AppDb db) -> ErrorOr<std::optional<WritingSnapshotRow>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "存快照失败：" }, [&](Connection& connection) {
                return save_snapshot(connection, book_id, title, body, outline, chars, kind, clock());
            });
        });
    registry.add_async("writing_snapshot_delete", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<void> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "删除快照失败：" },
            [&](Connection& connection) { return delete_snapshot(connection, id); });
    });
}

} // namespace

void register_writing_commands(CommandRegistry& registry, WritingCommandOptions options)
{
    Clock clock = options.clock ? std::move(options.clock) : Clock(now_ms);
    register_book_commands(registry, clock);
    register_entry_commands(registry, clock);
    register_snapshot_commands(registry, clock);
}

Feature writing_feature()
{
    return { .name = "writing",
        .register_commands = [](CommandRegistry& registry) { register_writing_commands(registry); } };
}

} // namespace Quill
