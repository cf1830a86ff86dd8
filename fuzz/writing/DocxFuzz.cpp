// A book body of any text through the block reader into a Word package: the document part must always parse to
// its end, and every run's text must unescape to text without the characters XML forbids.
#include "common/Unicode.h"
#include "common/Xml.h"
#include "common/Zip.h"
#include "writing/Docx.h"
#include "writing/Export.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

static bool allowed_in_xml(char32_t code_point)
{
    if (code_point < 0x20)
        return code_point == '\t' || code_point == '\n' || code_point == '\r';
    return code_point != 0xFFFE && code_point != 0xFFFF;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Bodies arrive through JSON and the database: always UTF-8.
    auto body = Quill::utf8_lossy(std::string_view(reinterpret_cast<char const*>(data), size));
    auto first_line = body.substr(0, body.find('\n'));
    auto package = Quill::build_docx_package(Quill::trim_white_space(first_line), body, 0);
    require(package.has_value());
    auto archive = Quill::ZipReader::from_bytes(*package);
    require(archive.has_value() && archive->entry_count() == 5);
    auto document = archive->read("word/document.xml");
    require(document.has_value());

    Quill::XmlReader reader(*document);
    bool in_text = false;
    std::string text;
    while (true) {
        auto event = reader.next();
        require(event.has_value());
        if (event->kind == Quill::XmlEventKind::EndOfInput)
            break;
        if (event->kind == Quill::XmlEventKind::StartElement && event->name == "w:t") {
            in_text = true;
            text.clear();
        } else if (event->kind == Quill::XmlEventKind::EndElement && event->name == "w:t") {
            in_text = false;
            require(Quill::is_valid_utf8(text));
            std::size_t offset = 0;
            while (offset < text.size())
                require(allowed_in_xml(Quill::next_scalar(text, offset)));
        } else if (in_text && event->kind == Quill::XmlEventKind::Text) {
            text += event->text;
        } else if (in_text && event->kind == Quill::XmlEventKind::EntityRef) {
            require(event->name == "lt" || event->name == "gt" || event->name == "amp" || event->name == "quot"
                || event->name == "apos");
            text += Quill::resolve_xml_entity(event->name);
        } else if (in_text) {
            require(false); // nothing but text and the five entities inside a run
        }
    }
    require(reader.depth() == 0);
    return 0;
}
