#pragma once

#include "common/BuildBudget.h"
#include "common/Json.h"
#include "common/Result.h"
#include "common/Xml.h"
#include "common/Zip.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quill {

// Word, PowerPoint and Excel files read into a preview model. Nothing here writes a file.

enum class BlockKind {
    Normal,
    Heading1,
    Heading2,
    Heading3,
};

struct OfficeRun {
    std::string text;
    bool bold { false };
    bool italic { false };
    bool underline { false };
    // The run's properties element as written; absent when the run had none.
    std::optional<std::string> rpr;
};

// A plain paragraph the interface may offer for editing.
struct OfficeBlock {
    BlockKind kind { BlockKind::Normal };
    std::vector<OfficeRun> runs;
    std::optional<std::string> style;
    std::optional<std::string> align;
    std::optional<std::string> ppr;
};

// Anything else, carried over unchanged with a label for the user.
struct OfficeOpaque {
    std::string label;
    std::string xml;
};

using OfficeNode = std::variant<OfficeBlock, OfficeOpaque>;

struct OfficeSlide {
    std::string name;
    std::vector<std::string> texts;
};

struct OfficeCell {
    std::string r;
    std::string text;
    bool editable { true };
};

struct OfficeSheet {
    std::string name;
    std::string part;
    std::vector<OfficeCell> cells;
    bool read_only { false };
};

using OfficeDoc = std::variant<std::vector<OfficeNode>, std::vector<OfficeSlide>, std::vector<OfficeSheet>>;

struct OfficeOpenResult {
    OfficeDoc doc;
    std::int64_t bytes { 0 };
};

void to_json(Json& json, OfficeRun const& run);
void to_json(Json& json, OfficeNode const& node);
void to_json(Json& json, OfficeSlide const& slide);
void to_json(Json& json, OfficeCell const& cell);
void to_json(Json& json, OfficeSheet const& sheet);
void to_json(Json& json, OfficeDoc const& doc);
void to_json(Json& json, OfficeOpenResult const& result);

// The largest file previewed or handed over (64 MiB; exactly this size is accepted).
inline constexpr std::uint64_t OFFICE_FILE_LIMIT = 64ull * 1024 * 1024;
// Unpacking is bounded as well: a few kilobytes of Deflate can claim gigabytes.
inline constexpr ZipLimits OFFICE_ZIP_LIMITS { .max_entry_size = 256ull << 20, .max_total_size = 512ull << 20 };
// The refusal when unpacking passed one of those limits (in bytes), naming it: "这个文件解压后超过 256 MiB
// 上限，不在应用内 打开" for one entry, the same with 512 MiB for all entries together.
std::string office_unpack_limit_text(std::uint64_t limit);

// What the readers may build from one file, whatever its bytes claim. The unpack limits bound the bytes read, not
// what is made of them: fifty million empty shared strings fit in a few hundred kilobytes, and one long shared
// string may stand in every cell.
struct OfficeBudgetLimits {
    // Bytes of text the answer carries: run, slide and cell texts (a shared string once for each cell that shows
    // it), XML carried over unchanged, labels and names. Default: 64 MiB.
    std::uint64_t text_bytes { 64ull << 20 };
    // Records the answer is made of: nodes, runs, slides and their texts, sheets, kept cells, relationships and
    // the workbook's sheet entries. Default: one million.
    std::uint64_t items { 1'000'000 };
};

// One budget per preview, charged by every reader before it builds (see BuildBudget); its refusal names the limit.
class OfficeBudget : public BuildBudget {
public:
    explicit OfficeBudget(OfficeBudgetLimits limits = {})
        : BuildBudget({ .text_bytes = limits.text_bytes, .items = limits.items })
    {
    }
    std::uint64_t text_limit() const { return limits().text_bytes; }
    // The refusal naming the limit that was reached; `check` fails with it once spent.
    std::string refusal() const;
    Unexpected refused() const { return fail(refusal()); }
    Result<void> check() const;
};

// The same JSON as to_json written straight as text (a document of 50,000 paragraphs is a million JSON values);
// fails on text that is not UTF-8, and with the budget's refusal when the texts as the answer carries them (quoted
// and escaped) pass its text limit.
Result<JsonText> office_json_text(OfficeOpenResult const& result, OfficeBudgetLimits limits = {});

// More open elements than this count as a syntax error: the readers' stacks grow with the depth.
inline constexpr std::size_t OFFICE_MAX_DEPTH = 512;

// The readers, each over an open descriptor of a regular file (taken over and closed). A message on failure.
Result<std::vector<OfficeNode>> extract_docx_text(int fd, OfficeBudgetLimits limits = {});
Result<std::vector<OfficeSlide>> extract_pptx(int fd, OfficeBudgetLimits limits = {});
Result<std::vector<OfficeSheet>> extract_xlsx(int fd, OfficeBudgetLimits limits = {});

// The same readers over an archive already open, for tests and fuzzing.
Result<std::vector<OfficeNode>> read_docx(ZipReader& archive, OfficeBudgetLimits limits = {});
Result<std::vector<OfficeSlide>> read_pptx(ZipReader& archive, OfficeBudgetLimits limits = {});
Result<std::vector<OfficeSheet>> read_xlsx(ZipReader& archive, OfficeBudgetLimits limits = {});

// The part readers on their own XML, each charging the budget given (a fresh default one otherwise).
Result<std::vector<OfficeNode>> docx_nodes(std::string_view document_xml);
Result<std::vector<OfficeNode>> docx_nodes(std::string_view document_xml, OfficeBudget& budget);
// A paragraph whose runs do not fit the budget comes back opaque, its XML not copied, and the budget spent.
OfficeNode parse_paragraph(std::string_view paragraph_xml);
OfficeNode parse_paragraph(std::string_view paragraph_xml, OfficeBudget& budget);
Result<std::vector<std::string>> slide_texts(std::string_view slide_xml);
Result<std::vector<std::string>> slide_texts(std::string_view slide_xml, OfficeBudget& budget);
Result<OfficeSheet> sheet_cells(std::string_view sheet_xml, std::vector<std::string> const& shared_strings);

// --- shared reading rules ---

// An entry read whole with its checks passed and as UTF-8; nothing on any failure, except that unpacking past the
// limits fails the whole preview with office_unpack_limit_text. `failure`, when given, receives why nothing came
// back: the ZIP reader's text, or that the entry is not UTF-8.
Result<std::optional<std::string>> read_zip_text(
    ZipReader& archive, std::string_view name, std::string* failure = nullptr);
// Refuses as read_zip_text would, before reading any of them, entries whose declared sizes together pass the limits.
Result<void> check_declared_sizes(ZipReader& archive, std::span<std::string const> names);
// Every entry's name in archive order; entries whose header cannot be read are skipped.
std::vector<std::string> zip_entry_names(ZipReader const& archive);
// The number of "<prefix><digits>.xml"; nothing for any other shape or a number beyond 32 bits.
std::optional<std::uint32_t> part_number(std::string_view name, std::string_view prefix);
// The names `part_number` accepts, ascending by number, equal numbers in archive order; a name the archive lists
// more than once is one part (the reader only ever reads the first entry of that name).
std::vector<std::pair<std::string, std::uint32_t>> numbered_parts(
    std::vector<std::string> const& names, std::string_view prefix);
// The text after the first colon (the whole name without one).
std::string_view local_name(std::string_view name);
// The value of the first attribute with this local name, references resolved; nothing when it cannot be resolved.
std::optional<std::string> attr_value(std::span<XmlAttribute const> attributes, std::string_view name);
// Appends text with carriage returns (alone or before a line feed) turned into line feeds.
void append_normalised_text(std::string& out, std::string_view text);
// Appends a Text event's text (normalised as above) or an EntityRef event's character, charging the budget before
// anything is copied: with the most the event can add (its text, or its name and four bytes), then giving back what
// it did not. The bytes added; nothing, with nothing appended, when they do not fit.
std::optional<std::uint64_t> append_charged_text(std::string& out, XmlEvent const& event, BuildBudget& budget);

// The next event, with more than OFFICE_MAX_DEPTH open elements turned into an error.
std::expected<XmlEvent, XmlError> next_bounded(XmlReader& reader);

} // namespace Quill
