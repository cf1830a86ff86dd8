#include "writing/Docx.h"

#include "common/Unicode.h"
#include "common/Zip.h"
#include "writing/Export.h"

namespace Quill {

namespace {

constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr std::string_view CONTENT_TYPES
    = "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>\n"
      "<Override PartName=\"/word/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>\n"
      "</Types>";

constexpr std::string_view PACKAGE_RELATIONSHIPS
    = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/>\n"
      "</Relationships>";

constexpr std::string_view DOCUMENT_RELATIONSHIPS
    = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>\n"
      "</Relationships>";

// Paragraph properties follow the schema's element order (keepNext, spacing, ind, jc, outlineLvl): consumers that
// validate refuse any other order.
constexpr std::string_view STYLES
    = "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
      "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Times New Roman\" w:hAnsi=\"Times New Roman\" "
      "w:eastAsia=\"宋体\" w:cs=\"Times New Roman\"/><w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr>"
      "</w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:line=\"360\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
      "</w:docDefaults>\n"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
      "<w:pPr><w:ind w:firstLine=\"480\"/><w:jc w:val=\"both\"/></w:pPr></w:style>\n"
      "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
      "<w:pPr><w:spacing w:before=\"240\" w:after=\"240\"/><w:ind w:firstLine=\"0\"/><w:jc w:val=\"center\"/></w:pPr>"
      "<w:rPr><w:b/><w:sz w:val=\"44\"/></w:rPr></w:style>\n"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
      "<w:basedOn w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"360\" w:after=\"200\"/>"
      "<w:ind w:firstLine=\"0\"/><w:jc w:val=\"center\"/><w:outlineLvl w:val=\"0\"/></w:pPr>"
      "<w:rPr><w:b/><w:sz w:val=\"32\"/></w:rPr></w:style>\n"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/>"
      "<w:basedOn w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"280\" w:after=\"160\"/>"
      "<w:ind w:firstLine=\"0\"/><w:outlineLvl w:val=\"1\"/></w:pPr>"
      "<w:rPr><w:b/><w:sz w:val=\"28\"/></w:rPr></w:style>\n"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading3\"><w:name w:val=\"heading 3\"/>"
      "<w:basedOn w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"200\" w:after=\"120\"/>"
      "<w:ind w:firstLine=\"0\"/><w:outlineLvl w:val=\"2\"/></w:pPr>"
      "<w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr></w:style>\n"
      "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/>"
      "<w:pPr><w:ind w:left=\"480\" w:firstLine=\"0\"/></w:pPr><w:rPr><w:i/></w:rPr></w:style>\n"
      "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
      "<w:basedOn w:val=\"Normal\"/><w:pPr><w:ind w:left=\"480\" w:firstLine=\"0\"/></w:pPr></w:style>\n"
      "</w:styles>";

constexpr std::string_view DOCUMENT_START
    = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";

constexpr std::string_view DOCUMENT_END
    = "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1418\" w:right=\"1814\" w:bottom=\"1418\" "
      "w:left=\"1814\" w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

void append_escaped(std::string& out, std::string_view text)
{
    for (std::size_t index = 0; index < text.size(); ++index) {
        auto byte = static_cast<unsigned char>(text[index]);
        switch (byte) {
        case '"':
            out += "&quot;";
            continue;
        case '&':
            out += "&amp;";
            continue;
        case '\'':
            out += "&apos;";
            continue;
        case '<':
            out += "&lt;";
            continue;
        case '>':
            out += "&gt;";
            continue;
        case '\t':
        case '\n':
        case '\r':
            out += static_cast<char>(byte);
            continue;
        default:
            break;
        }
        if (byte < 0x20)
            continue;
        // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
        if (byte == 0xEF && index + 2 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0xBF
            && (static_cast<unsigned char>(text[index + 2]) & 0xFE) == 0xBE) {
            index += 2;
            continue;
        }
        out += static_cast<char>(byte);
    }
}

void append_paragraph(std::string& out, std::string_view style_id, std::string_view text)
{
    out += "<w:p><w:pPr><w:pStyle w:val=\"";
    out.append(style_id);
    out += "\"/></w:pPr><w:r><w:t xml:space=\"preserve\">";
    append_escaped(out, text);
    out += "</w:t></w:r></w:p>";
}

std::string with_declaration(std::string_view part)
{
    std::string text(XML_DECLARATION);
    text.append(part);
    return text;
}

} // namespace

std::string docx_paragraph(std::string_view style_id, std::string_view text)
{
    std::string out;
    append_paragraph(out, style_id, text);
    return out;
}

Result<std::string> build_docx_package(
    std::string_view trimmed_title, std::string_view body, std::optional<std::time_t> time_stamp)
{
    std::string document(XML_DECLARATION);
    document.reserve(body.size() + body.size() / 4 + 1024);
    document.append(DOCUMENT_START);
    if (!trimmed_title.empty())
        append_paragraph(document, "Title", trimmed_title);
    for (auto const& block : markdown_blocks(body)) {
        switch (block.kind) {
        case ExportBlockKind::Heading: {
            auto style = block.level == 1 ? "Heading1" : block.level == 2 ? "Heading2" : "Heading3";
            append_paragraph(document, style, trim_white_space(block.text));
            break;
        }
        case ExportBlockKind::Paragraph:
            append_paragraph(document, "Normal", strip_inline_marks(block.text));
            break;
        case ExportBlockKind::Quote:
            append_paragraph(document, "Quote", block.text);
            break;
        case ExportBlockKind::ListItem:
            append_paragraph(document, "ListParagraph", "\u00B7 " + block.text);
            break;
        case ExportBlockKind::Blank:
            break;
        }
    }
    document.append(DOCUMENT_END);

    ZipWriter writer(time_stamp);
    TRY(writer.add("[Content_Types].xml", with_declaration(CONTENT_TYPES)));
    TRY(writer.add("_rels/.rels", with_declaration(PACKAGE_RELATIONSHIPS)));
    TRY(writer.add("word/_rels/document.xml.rels", with_declaration(DOCUMENT_RELATIONSHIPS)));
    TRY(writer.add("word/styles.xml", with_declaration(STYLES)));
    TRY(writer.add("word/document.xml", document));
    return writer.finish();
}

} // namespace Quill
