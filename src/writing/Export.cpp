#include "writing/Export.h"

#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"

#include <system_error>

namespace Quill {

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The text still to be read by one pass of `strip_inline_marks`: what an earlier replacement left to be read again
// (`m_pending`) followed by the untouched rest of the input. Positions count from the start of `m_pending`.
class PassText {
public:
    explicit PassText(std::string_view input)
        : m_rest(input)
    {
    }

    std::size_t size() const { return m_pending.size() + m_rest.size(); }

    // The first occurrence of a needle of one or two bytes at or after `from`, across the seam.
    std::size_t find(std::string_view needle, std::size_t from) const
    {
        if (from < m_pending.size()) {
            if (auto found = m_pending.find(needle, from); found != std::string::npos)
                return found;
            if (needle.size() == 2 && !m_pending.empty() && !m_rest.empty() && m_pending.back() == needle[0]
                && m_rest.front() == needle[1] && m_pending.size() - 1 >= from)
                return m_pending.size() - 1;
            from = m_pending.size();
        }
        auto found = m_rest.find(needle, from - m_pending.size());
        return found == std::string_view::npos ? std::string::npos : found + m_pending.size();
    }

    void append_slice(std::string& out, std::size_t begin, std::size_t end) const
    {
        if (begin < m_pending.size()) {
            auto stop = std::min(end, m_pending.size());
            out.append(m_pending, begin, stop - begin);
            begin = stop;
        }
        if (begin < end)
            out.append(m_rest.substr(begin - m_pending.size(), end - begin));
    }

    std::string slice(std::size_t begin, std::size_t end) const
    {
        std::string text;
        append_slice(text, begin, end);
        return text;
    }

    // Drops everything before `end` and puts `replacement` in its place, to be read again.
    void replace_front(std::size_t end, std::string replacement)
    {
        if (end <= m_pending.size()) {
            replacement.append(m_pending, end);
        } else {
            m_rest.remove_prefix(end - m_pending.size());
        }
        m_pending = std::move(replacement);
    }

private:
    std::string m_pending;
    std::string_view m_rest;
};

// One pass of bracketed marks: `open` ("![" or "["), the first "](" at or after it, the first ")" after that; the
// whole mark becomes `replace(trimmed text between open and "](")`, and the search goes on where a new mark could
// begin. Repeating the search from the start of the text after every replacement gives the same result, since
// nothing before the replaced mark held an opening.
template<typename Replace>
std::string replace_bracket_marks(std::string_view input, std::string_view open, Replace replace)
{
    std::string out;
    out.reserve(input.size());
    PassText text(input);
    while (true) {
        auto start = text.find(open, 0);
        if (start == std::string::npos)
            break;
        auto middle = text.find("](", start);
        if (middle == std::string::npos)
            break;
        auto close = text.find(")", middle + 2);
        if (close == std::string::npos)
            break;
        auto inner = text.slice(start + open.size(), middle);
        auto replacement = replace(trim_white_space(inner));
        // A "!" right before an image's replacement forms a new "![" with its "[": the character before the mark
        // is read again with it, also when an earlier round already moved it to the output.
        std::string reread;
        if (open.size() == 2 && start > 0) {
            text.append_slice(out, 0, start - 1);
            reread = text.slice(start - 1, start);
        } else {
            text.append_slice(out, 0, start);
            if (open.size() == 2 && !out.empty()) {
                reread.push_back(out.back());
                out.pop_back();
            }
        }
        reread += replacement;
        text.replace_front(close + 1, std::move(reread));
    }
    text.append_slice(out, 0, text.size());
    return out;
}

std::string remove_all(std::string_view text, std::string_view mark)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        auto found = text.find(mark, at);
        if (found == std::string_view::npos)
            break;
        out.append(text.substr(at, found - at));
        at = found + mark.size();
    }
    out.append(text.substr(at));
    return out;
}

} // namespace

void flush_paragraph(std::vector<std::string_view>& pending, std::vector<ExportBlock>& blocks)
{
    if (pending.empty())
        return;
    std::string joined;
    for (std::size_t index = 0; index < pending.size(); ++index) {
        if (index > 0)
            joined += '\n';
        joined.append(pending[index]);
    }
    pending.clear();
    auto trimmed = trim_white_space(joined);
    if (!trimmed.empty())
        blocks.push_back({ ExportBlockKind::Paragraph, 0, std::string(trimmed) });
}

std::vector<ExportBlock> markdown_blocks(std::string_view body)
{
    std::string normalised;
    if (body.find("\r\n") != std::string_view::npos) {
        normalised.reserve(body.size());
        std::size_t at = 0;
        while (true) {
            auto found = body.find("\r\n", at);
            if (found == std::string_view::npos)
                break;
            normalised.append(body.substr(at, found - at));
            normalised += '\n';
            at = found + 2;
        }
        normalised.append(body.substr(at));
        body = normalised;
    }

    std::vector<ExportBlock> blocks;
    std::vector<std::string_view> pending;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string_view::npos)
            end = body.size();
        auto line = body.substr(start, end - start);
        start = end + 1;

        auto w = trim_end_white_space(line);
        auto trimmed = trim_white_space(w);
        if (trimmed.empty()) {
            flush_paragraph(pending, blocks);
        } else if (trimmed == "---" || trimmed == "***") {
            flush_paragraph(pending, blocks);
            blocks.push_back({ ExportBlockKind::Blank, 0, {} });
        } else if (w.size() >= 4 && starts_with(w, "### ")) {
            flush_paragraph(pending, blocks);
            blocks.push_back({ ExportBlockKind::Heading, 3, std::string(trim_white_space(w.substr(4))) });
        } else if (w.size() >= 3 && starts_with(w, "## ")) {
            flush_paragraph(pending, blocks);
            blocks.push_back({ ExportBlockKind::Heading, 2, std::string(trim_white_space(w.substr(3))) });
        } else if (w.size() >= 2 && starts_with(w, "# ")) {
            flush_paragraph(pending, blocks);
            blocks.push_back({ ExportBlockKind::Heading, 1, std::string(trim_white_space(w.substr(2))) });
        } else if (starts_with(w, "> ")) {
            flush_paragraph(pending, blocks);
            blocks.push_back({ ExportBlockKind::Quote, 0, strip_inline_marks(w.substr(2)) });
        } else if (starts_with(w, "- ") || starts_with(w, "* ") || starts_with(w, "+ ")) {
            flush_paragraph(pending, blocks);
            blocks.push_back({ ExportBlockKind::ListItem, 0, strip_inline_marks(w.substr(2)) });
        } else {
            pending.push_back(w);
        }
        if (end == body.size())
            break;
    }
    flush_paragraph(pending, blocks);
    return blocks;
}

std::string strip_inline_marks(std::string_view text)
{
    auto without_images = replace_bracket_marks(text, "![", [](std::string_view alt) {
        if (alt.empty())
            return std::string("[图片]");
        std::string replacement = "[图片：";
        replacement.append(alt);
        replacement += ']';
        return replacement;
    });
    auto cleaned = replace_bracket_marks(without_images, "[", [](std::string_view link) { return std::string(link); });
    for (std::string_view mark : { "**", "__", "~~", "`", "*", "_" })
        cleaned = remove_all(cleaned, mark);
    return std::string(trim_white_space(cleaned));
}

std::optional<ExportFormat> parse_export_format(std::string_view format)
{
    auto name = ascii_lower(trim_white_space(format));
    if (name == "txt")
        return ExportFormat::Text;
    if (name == "md" || name == "markdown")
        return ExportFormat::Markdown;
    if (name == "docx")
        return ExportFormat::Docx;
    return std::nullopt;
}

std::string_view export_extension(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Text:
        return "txt";
    case ExportFormat::Markdown:
        return "md";
    case ExportFormat::Docx:
        return "docx";
    }
    return "txt";
}

std::string plain_text_export(std::string_view title, std::string_view body)
{
    std::string text;
    text.reserve(body.size() + title.size() + 16);
    auto trimmed_title = trim_white_space(title);
    if (!trimmed_title.empty()) {
        text.append(trimmed_title);
        text += "\n\n";
    }
    for (auto const& block : markdown_blocks(body)) {
        switch (block.kind) {
        case ExportBlockKind::Heading:
            text.append(trim_white_space(block.text));
            text += "\n\n";
            break;
        case ExportBlockKind::Paragraph:
            if (auto cleaned = strip_inline_marks(block.text); !cleaned.empty()) {
                text += "\u3000\u3000";
                text += cleaned;
                text += "\n\n";
            }
            break;
        case ExportBlockKind::Quote:
            text += block.text;
            text += "\n\n";
            break;
        case ExportBlockKind::ListItem:
            text += block.text;
            text += '\n';
            break;
        case ExportBlockKind::Blank:
            break;
        }
    }
    text.resize(trim_end_white_space(text).size());
    text += '\n';
    return text;
}

std::string markdown_export(std::string_view title, std::string_view body)
{
    std::string text;
    auto trimmed_title = trim_white_space(title);
    if (!trimmed_title.empty()) {
        text += "# ";
        text.append(trimmed_title);
        text += "\n\n";
    }
    text.append(trim_end_white_space(body));
    text += '\n';
    return text;
}

std::string default_export_name(std::string_view title, ExportFormat format)
{
    std::string cleaned(title);
    for (auto& character : cleaned) {
        switch (character) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            character = ' ';
            break;
        default:
            break;
        }
    }
    std::string name;
    for (auto piece : split_white_space(cleaned)) {
        if (!name.empty())
            name += ' ';
        name.append(piece);
    }
    if (name.empty())
        name = "未命名书";
    name.resize(byte_offset_of_scalar(name, 60));
    name += '.';
    name.append(export_extension(format));
    return name;
}

std::filesystem::path default_export_folder(Result<std::filesystem::path> const& documents)
{
    std::error_code error;
    if (documents && !documents->empty() && std::filesystem::is_directory(*documents, error))
        return *documents;
    if (auto home = env_text("HOME"); home && !home->empty())
        return *home;
    return "/";
}

std::filesystem::path with_export_extension(std::filesystem::path path, ExportFormat format)
{
    auto name = path.filename().string();
    if (name.find('.', 1) == std::string::npos && !name.empty()) {
        name += '.';
        name.append(export_extension(format));
        path.replace_filename(name);
    }
    return path;
}

} // namespace Quill
