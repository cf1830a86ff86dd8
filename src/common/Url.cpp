/*
 * Turns URL text into a Url with the URL Standard's state machine, writes it back out, and holds
 * helpers for origins, loopback hosts, percent-encoding and form data. Url::parse cleans the input
 * and gives it to a UrlParser, whose run() hands one byte at a time to the method of the current
 * state. Those methods share m_pointer, m_buffer and m_url, and choose the state that follows.
 * Host text goes through parse_host, which yields an address, an ASCII domain or opaque text.
 * Parts are percent-encoded as they are stored, so serialize() only joins them.
 */
#include "common/Url.h"

#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unicode/uidna.h>

namespace Quill {

namespace {

// Lies outside 0 to 255. UrlParser::at() widens bytes as unsigned, so no byte of the input can be
// mistaken for the end.
constexpr int END_OF_INPUT = -1;

bool is_ascii_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(int c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c)
{
    // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), and 'f' - 'a' +
    // 10 is 15. The caller must have checked that c is a hexadecimal digit.
    return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Which bytes must be escaped depends on the part of the URL they stand in. The order matters: the
// values index ENCODE_SET_TABLES, and Userinfo has to stay last for the static_assert below.
enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
};

constexpr bool encode_set_rule(unsigned char c, EncodeSet set)
{
    // Controls, DEL and all bytes of non-ASCII characters are escaped in each set. "%" is in none
    // of them, so an escape already present in the input, such as "%41", passes through unchanged
    // instead of becoming "%2541".
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' || c == '{'
            || c == '}';
    case EncodeSet::Userinfo:
        // Everything that could end or split the user name and password is escaped on top of the
        // path's set. The range '[' to '^' covers "[", "\", "]" and "^".
        return encode_set_rule(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
            || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

// The sets as tables, made from the rule at compile time: the parser asks for every byte of a URL.
constexpr auto ENCODE_SET_TABLES = [] {
    std::array<std::array<bool, 256>, 6> tables {};
    for (std::size_t set = 0; set < tables.size(); ++set) {
        for (std::size_t c = 0; c < 256; ++c)
            tables[set][c] = encode_set_rule(static_cast<unsigned char>(c), static_cast<EncodeSet>(set));
    }
    return tables;
}();
// A set added before Userinfo fails here until the table count above is raised as well.
static_assert(static_cast<std::size_t>(EncodeSet::Userinfo) + 1 == ENCODE_SET_TABLES.size());

bool in_encode_set(unsigned char c, EncodeSet set)
{
    return ENCODE_SET_TABLES[static_cast<std::size_t>(set)][c];
}

// Appends one byte, escaped or as it is. Multi-byte characters are escaped byte by byte, so "é"
// comes out as "%C3%A9".
void percent_encode(std::string& out, unsigned char c, EncodeSet set)
{
    if (in_encode_set(c, set))
        out += fmt::format("%{:02X}", c);
    else
        out += static_cast<char>(c);
}

// The result is raw bytes and need not be UTF-8; callers that show it as text pass it through
// utf8_lossy.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hexadecimal digits after it is kept literally: "%zz" and a final "%4"
        // come out unchanged.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1])
            && is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "%" is absent here, because an opaque host may carry escapes. A domain has been decoded by the
// time it is checked, so is_forbidden_domain_code_point refuses "%" too.
bool is_forbidden_host_code_point(unsigned char c)
{
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c)
{
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// With `normalized` only "C:" counts; without it "C|" does too. Stored paths hold the normalized
// form, since path_state rewrites "|" to ":".
bool is_windows_drive_letter(std::string_view text, bool normalized)
{
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || (!normalized && text[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view rest)
{
    if (rest.size() < 2 || !is_ascii_alpha(rest[0]) || (rest[1] != ':' && rest[1] != '|'))
        return false;
    if (rest.size() == 2)
        return true;
    // The letter must be a whole segment: "C:/x" and "C|?q" match, "C:x" does not.
    char c = rest[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The path's encode set leaves "%" alone, so an escaped dot reaches this test as it was written
// and has to be recognised in that form as well.
bool is_single_dot(std::string_view segment)
{
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment)
{
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") || equals_ignoring_ascii_case(segment, "%2e.")
        || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// Compares case-sensitively and so needs a lower-cased scheme, which scheme_start_state and
// scheme_state produce. The empty scheme of a URL not yet parsed that far is not special.
bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

// The numbers of the IPv4 parser: decimal, 0x-prefixed hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    // "0x" with no digits after it reads as 0, so the host "0x" becomes 0.0.0.0.
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        if (value > 0xFFFFFFFFull)
            value = 0x100000000ull; // stays out of range, without overflowing on long inputs
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() at once. "a.b." gives
// "a", "b" and "". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view domain)
{
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // Needed besides parse_ipv4_number, which rejects "09" as bad octal. Such a host still counts
    // as numeric here, so parse_ipv4 then refuses it and it is not taken for a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, where the last one fills all the bytes the others leave. "127.1" is
// 127 in the top byte plus 1 in the low three, that is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view domain)
{
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail("IPv4 地址无效");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return fail("IPv4 地址无效");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return fail("IPv4 地址无效");
    }
    // With n numbers the last has 5 - n bytes: below 256 for four numbers, below 65536 for three,
    // below 2^32 for one. parse_ipv4_number caps large values at 2^32, so they fail here too.
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size()))))
        return fail("IPv4 地址无效");
    std::uint64_t address = numbers.back();
    // The numbers before the last go to the bytes from the top down: "1.2.3" is 1 << 24, plus 2 <<
    // 16, plus 3, or 1.2.0.3.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Reads the text between the brackets. Pieces are stored from the left as they come; when a "::"
// was seen, the ones after it are moved to the right end once the total is known.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input)
{
    std::array<std::uint16_t, 8> address {};
    int piece_index = 0;
    // Index of the first piece after the "::", or -1 while none has been seen. A second "::" is
    // refused, as the length of each gap would be ambiguous.
    int compress = -1;
    std::size_t pointer = 0;
    auto at = [&](std::size_t index) -> int { return index < input.size() ? input[index] : END_OF_INPUT; };
    auto const invalid = fail("IPv6 地址无效");
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return invalid;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != END_OF_INPUT) {
        // Keeps the writes to `address` in range: eight pieces are already stored and there is
        // still input.
        if (piece_index == 8)
            return invalid;
        if (at(pointer) == ':') {
            if (compress != -1)
                return invalid;
            ++pointer;
            // The "::" uses up a piece of its own, so it stands for at least one zero piece and
            // cannot be added to eight written ones.
            ++piece_index;
            compress = piece_index;
            continue;
        }
        int value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 16 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0)
                return invalid;
            // The digits just read as hexadecimal were the first decimal number of an IPv4 tail,
            // so they are read again as decimal.
            pointer -= length;
            // The IPv4 tail fills two pieces, so index 6 is the last at which it can start.
            if (piece_index > 6)
                return invalid;
            int numbers_seen = 0;
            while (at(pointer) != END_OF_INPUT) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return invalid;
                }
                if (!is_ascii_digit(at(pointer)))
                    return invalid;
                while (is_ascii_digit(at(pointer))) {
                    int number = at(pointer) - '0';
                    // -1 means no digit yet. A 0 followed by another digit is a leading zero, so
                    // "01" is refused while "0" is accepted.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return invalid;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return invalid;
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return invalid;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon must be followed by something: "1:" is refused. In "1::" the second
            // colon is left for the top of the loop, which handles it as the compression.
            if (at(pointer) == END_OF_INPUT)
                return invalid;
        } else if (at(pointer) != END_OF_INPUT) {
            return invalid;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Moves the pieces after "::" to the end, last one first. For "1::2" the pieces are 1, 0,
        // 2 with compress 2 and piece_index 3, so one swap exchanges index 2 with index 7 and
        // leaves zeros between.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::string serialize_ipv6(std::array<std::uint16_t, 8> const& address)
{
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1;
    // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
    // the first of two equally long runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (compress == i) {
            // Away from the start, the piece before has already written one colon, so only one
            // more is needed: 1,0,0,0,0,0,0,2 becomes "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// The ICU processor is opened on first use and kept for the life of the process, so callers must
// not close it. It is null when ICU could not open it, and then each non-ASCII domain is refused.
UIDNA const* uts46()
{
    static UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto* idna = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

// Domain to ASCII with the URL Standard's relaxed options: no STD3 rules, no hyphen or DNS length checks.
Result<std::string> domain_to_ascii(std::string_view domain)
{
    // An all-ASCII domain is taken as written, lower-cased, even when a label starting "xn--" is no valid Punycode:
    // refusing it would drop a link that browsers follow.
    bool plain_ascii
        = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (plain_ascii)
        return ascii_lower(domain);
    auto const* idna = uts46();
    if (!idna)
        return fail("国际化域名无效");
    // Capital sharp s (U+1E9E) lower-cases to ß, which nontransitional processing keeps. ICU's mapping table
    // predates that and maps it to "ss", which would name another site ("FAẞ.de" is fass.de's neighbour
    // faß.de), so it is mapped to ß before ICU sees it.
    auto source = utf8_lossy(domain);
    // The search goes on from the replaced position. U+1E9E takes three bytes in UTF-8 and U+00DF
    // two.
    for (auto at = source.find("\u1E9E"); at != std::string::npos; at = source.find("\u1E9E", at))
        source.replace(at, 3, "\u00DF");
    std::string out(source.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    auto length = uidna_nameToASCII_UTF8(idna, source.data(), static_cast<int32_t>(source.size()), out.data(),
        static_cast<int32_t>(out.size()), &info, &status);
    // ICU reports the length it needs, so a second call with that much room suffices. The status
    // has to be cleared first, because ICU functions do nothing when handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        length = uidna_nameToASCII_UTF8(idna, source.data(), static_cast<int32_t>(source.size()), out.data(),
            static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status))
        return fail("国际化域名无效");
    std::uint32_t const ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
        | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
        | UIDNA_ERROR_HYPHEN_3_4;
    // Errors are collected in info.errors and not in `status`, so both have to be checked.
    if ((info.errors & ~ignored) != 0)
        return fail("国际化域名无效");
    out.resize(static_cast<std::size_t>(length));
    // Mapping can remove everything, for instance from a domain made up of soft hyphens alone.
    if (out.empty())
        return fail("国际化域名无效");
    return out;
}

// `kind` tells which fields count: ipv4 and ipv6 are filled in only for their own kinds, while
// `serialized` is the text that goes into the URL, with brackets for IPv6.
struct ParsedHost {
    UrlHostKind kind { UrlHostKind::None };
    std::string serialized;
    std::uint32_t ipv4 { 0 };
    std::array<std::uint16_t, 8> ipv6 {};
};

// `is_opaque` is set for schemes that are not special: their hosts are only checked and escaped.
// Other hosts are decoded, mapped to ASCII and tried as IPv4. Square brackets mean IPv6 in both
// cases.
Result<ParsedHost> parse_host(std::string_view input, bool is_opaque)
{
    ParsedHost host;
    if (input.starts_with('[')) {
        if (!input.ends_with(']'))
            return fail("IPv6 地址无效");
        host.ipv6 = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        host.kind = UrlHostKind::Ipv6;
        host.serialized = serialize_ipv6(host.ipv6);
        return host;
    }
    if (is_opaque) {
        for (char c : input) {
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
                return fail("主机名含有不允许的字符");
        }
        for (char c : input)
            percent_encode(host.serialized, static_cast<unsigned char>(c), EncodeSet::C0Control);
        host.kind = host.serialized.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
        return host;
    }
    // The order matters. Decoding first lets "%C3%A9" be mapped like "é", and checking for
    // forbidden characters last also catches those that came out of an escape ("%2F") or of ICU's
    // mapping.
    auto domain = percent_decode(input);
    auto ascii_domain = TRY(domain_to_ascii(domain));
    for (char c : ascii_domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return fail("主机名含有不允许的字符");
    }
    // From here on the host must be a valid address: "example.5" ends in a number, so it is
    // refused and not kept as a domain.
    if (ends_in_a_number(ascii_domain)) {
        host.ipv4 = TRY(parse_ipv4(ascii_domain));
        host.kind = UrlHostKind::Ipv4;
        host.serialized = serialize_ipv4(host.ipv4);
        return host;
    }
    host.kind = UrlHostKind::Domain;
    host.serialized = std::move(ascii_domain);
    return host;
}

} // namespace

// The basic URL parser of the standard, without state override (no setters need it here). One method per state:
// each reads the code point at the pointer (END_OF_INPUT past the end) and may move the pointer back to have the
// next state read the same code point again.
class UrlParser {
public:
    // `input` must be valid UTF-8 without tabs or newlines, as Url::parse prepares it. `base` may
    // be null and is only borrowed, so it must outlive the parser.
    UrlParser(std::string input, Url const* base)
        : m_input(std::move(input))
        , m_base(base)
    {
    }

    Result<Url> run();

    // The serialised path of `url`, appended to `out`.
    static void append_path(Url const& url, std::string& out)
    {
        // An opaque path is a single string without segments. In a list each segment brings its
        // own slash, so no segments give "" and one empty segment gives "/".
        if (url.m_opaque_path) {
            out += *url.m_opaque_path;
            return;
        }
        for (auto const& segment : url.m_path) {
            out += '/';
            out += segment;
        }
    }

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    Result<void> step(int c);

    Result<void> scheme_start_state(int c);
    Result<void> scheme_state(int c);
    Result<void> no_scheme_state(int c);
    Result<void> special_relative_or_authority_state(int c);
    Result<void> path_or_authority_state(int c);
    Result<void> relative_state(int c);
    Result<void> relative_slash_state(int c);
    Result<void> special_authority_slashes_state(int c);
    Result<void> special_authority_ignore_slashes_state(int c);
    Result<void> authority_state(int c);
    Result<void> host_state(int c);
    Result<void> port_state(int c);
    Result<void> file_state(int c);
    Result<void> file_slash_state(int c);
    Result<void> file_host_state(int c);
    Result<void> path_start_state(int c);
    Result<void> path_state(int c);
    Result<void> opaque_path_state(int c);
    Result<void> query_state(int c);
    Result<void> fragment_state(int c);

    int at(std::size_t index) const
    {
        return index < m_input.size() ? static_cast<unsigned char>(m_input[index]) : END_OF_INPUT;
    }
    std::string_view rest_from_pointer() const { return std::string_view(m_input).substr(m_pointer); }
    // The state that reads the current code point again.
    void reconsume_in(State state)
    {
        m_state = state;
        // run() adds one after each step, which cancels this. At the first byte the pointer wraps
        // to the largest value and comes back to 0.
        --m_pointer;
    }
    // "//" leads to the authority of a special URL; anything else is read again in `otherwise`.
    void take_two_slashes_or_reconsume_in(int c, State otherwise)
    {
        if (c == '/' && at(m_pointer + 1) == '/') {
            m_state = State::SpecialAuthorityIgnoreSlashes;
            ++m_pointer;
        } else {
            reconsume_in(otherwise);
        }
    }
    bool special() const { return is_special_scheme(m_url.m_scheme); }
    // The end of an authority, host or port: end of input, "/", "?", "#", or "\" in a special URL.
    bool ends_authority(int c) const
    {
        return c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }
    void start_query()
    {
        // An empty string is not the same as no query: "x?" keeps its question mark when
        // serialised. The query state also relies on the optional holding a value.
        m_url.m_query = std::string();
        m_state = State::Query;
    }
    void start_fragment()
    {
        m_url.m_fragment = std::string();
        m_state = State::Fragment;
    }
    // The base's path and query carry over: "?" starts a query of its own, "#" a fragment, and anything else a
    // path read against the base's, which `trim_base_path` shortens first.
    template<typename TrimBasePath>
    void continue_from_base_path(int c, TrimBasePath trim_base_path)
    {
        m_url.m_path = m_base->m_path;
        m_url.m_query = m_base->m_query;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != END_OF_INPUT) {
            m_url.m_query.reset();
            trim_base_path();
            reconsume_in(State::Path);
        }
    }
    void shorten_path()
    {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true))
            return;
        if (!path.empty())
            path.pop_back();
    }
    void set_host(ParsedHost host)
    {
        m_url.m_host_kind = host.kind;
        m_url.m_host = std::move(host.serialized);
        m_url.m_ipv4 = host.ipv4;
        m_url.m_ipv6 = host.ipv6;
    }
    void copy_host_from_base()
    {
        m_url.m_host_kind = m_base->m_host_kind;
        m_url.m_host = m_base->m_host;
        m_url.m_ipv4 = m_base->m_ipv4;
        m_url.m_ipv6 = m_base->m_ipv6;
    }
    void copy_authority_from_base()
    {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        copy_host_from_base();
        m_url.m_port = m_base->m_port;
    }

    // The cleaned input, read by byte index.
    std::string m_input;
    Url const* m_base;
    Url m_url;
    // May hold the largest value between two steps, meaning just before the first byte.
    std::size_t m_pointer { 0 };
    State m_state { State::SchemeStart };
    // Text of the part being read. A state that finishes with it leaves it empty for the next one,
    // except that file_host_state hands a drive letter on to path_state.
    std::string m_buffer;
    bool m_at_sign_seen { false };
    // Set while the host is between "[" and "]", where a colon belongs to the IPv6 address and
    // does not start the port.
    bool m_inside_brackets { false };
    // Stays set across several "@", so only the first colon of the whole user information
    // separates name from password.
    bool m_password_token_seen { false };
};

// Drives the machine until a step has consumed the end of input. States do their last work on
// END_OF_INPUT, such as storing the final path segment, so the loop must not stop at the last
// byte.
Result<Url> UrlParser::run()
{
    for (;; ++m_pointer) {
        TRY(step(at(m_pointer)));
        // A state that reconsumes at the end moves the pointer back below the size, so the end is
        // read once more by the next state. The wrapped value is excluded because it means the
        // step before the first byte.
        if (m_pointer != static_cast<std::size_t>(-1) && m_pointer >= m_input.size())
            break;
    }
    return std::move(m_url);
}

Result<void> UrlParser::step(int c)
{
    switch (m_state) {
    case State::SchemeStart:
        return scheme_start_state(c);
    case State::Scheme:
        return scheme_state(c);
    case State::NoScheme:
        return no_scheme_state(c);
    case State::SpecialRelativeOrAuthority:
        return special_relative_or_authority_state(c);
    case State::PathOrAuthority:
        return path_or_authority_state(c);
    case State::Relative:
        return relative_state(c);
    case State::RelativeSlash:
        return relative_slash_state(c);
    case State::SpecialAuthoritySlashes:
        return special_authority_slashes_state(c);
    case State::SpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes_state(c);
    case State::Authority:
        return authority_state(c);
    case State::Host:
        return host_state(c);
    case State::Port:
        return port_state(c);
    case State::File:
        return file_state(c);
    case State::FileSlash:
        return file_slash_state(c);
    case State::FileHost:
        return file_host_state(c);
    case State::PathStart:
        return path_start_state(c);
    case State::Path:
        return path_state(c);
    case State::OpaquePath:
        return opaque_path_state(c);
    case State::Query:
        return query_state(c);
    case State::Fragment:
        return fragment_state(c);
    }
    return {};
}

Result<void> UrlParser::scheme_start_state(int c)
{
    if (is_ascii_alpha(c)) {
        m_buffer += static_cast<char>(c | 0x20);
        m_state = State::Scheme;
    } else {
        reconsume_in(State::NoScheme);
    }
    return {};
}

// Collects the scheme in lower case up to the colon, then picks the state by the kind of scheme.
// Input without a scheme, such as "a/b", is found out at the first other character and read again
// from the start.
Result<void> UrlParser::scheme_state(int c)
{
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        m_buffer += static_cast<char>(is_ascii_alpha(c) ? (c | 0x20) : c);
        return {};
    }
    if (c != ':') {
        m_buffer.clear();
        m_state = State::NoScheme;
        m_pointer = static_cast<std::size_t>(-1); // start over from the first code point
        return {};
    }
    m_url.m_scheme = std::move(m_buffer);
    m_buffer.clear();
    if (m_url.m_scheme == "file") {
        m_state = State::File;
    } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
        // "http:x" against an http base is a relative reference, while against a base of another
        // scheme it names the host x.
        m_state = State::SpecialRelativeOrAuthority;
    } else if (special()) {
        m_state = State::SpecialAuthoritySlashes;
    } else if (at(m_pointer + 1) == '/') {
        m_state = State::PathOrAuthority;
        ++m_pointer;
    } else {
        m_url.m_opaque_path = std::string();
        m_state = State::OpaquePath;
    }
    return {};
}

Result<void> UrlParser::no_scheme_state(int c)
{
    // A base with an opaque path, such as "mailto:a", has no segments to resolve against, so only
    // a bare fragment can be applied to it.
    if (!m_base || (m_base->has_opaque_path() && c != '#'))
        return fail("相对地址缺少基准地址");
    if (m_base->has_opaque_path()) {
        m_url.m_scheme = m_base->m_scheme;
        m_url.m_opaque_path = m_base->m_opaque_path;
        m_url.m_query = m_base->m_query;
        start_fragment();
    } else {
        reconsume_in(m_base->m_scheme != "file" ? State::Relative : State::File);
    }
    return {};
}

Result<void> UrlParser::special_relative_or_authority_state(int c)
{
    take_two_slashes_or_reconsume_in(c, State::Relative);
    return {};
}

Result<void> UrlParser::path_or_authority_state(int c)
{
    if (c == '/')
        m_state = State::Authority;
    else
        reconsume_in(State::Path);
    return {};
}

Result<void> UrlParser::relative_state(int c)
{
    // Must be set before special() is asked, as that looks at the scheme of the URL being built.
    m_url.m_scheme = m_base->m_scheme;
    if (c == '/' || (special() && c == '\\')) {
        m_state = State::RelativeSlash;
        return {};
    }
    copy_authority_from_base();
    continue_from_base_path(c, [this] { shorten_path(); });
    return {};
}

Result<void> UrlParser::relative_slash_state(int c)
{
    if (special() && (c == '/' || c == '\\')) {
        m_state = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
        m_state = State::Authority;
    } else {
        // A single slash, as in "/x", keeps the base's user information, host and port and starts
        // the path afresh.
        copy_authority_from_base();
        reconsume_in(State::Path);
    }
    return {};
}

Result<void> UrlParser::special_authority_slashes_state(int c)
{
    take_two_slashes_or_reconsume_in(c, State::SpecialAuthorityIgnoreSlashes);
    return {};
}

Result<void> UrlParser::special_authority_ignore_slashes_state(int c)
{
    if (c != '/' && c != '\\')
        reconsume_in(State::Authority);
    return {};
}

// Collects text until it is clear whether it was user information or the host: an "@" makes it the
// former, the end of the authority the latter.
Result<void> UrlParser::authority_state(int c)
{
    if (c == '@') {
        // An earlier "@" turns out to belong to the user information: "a@b@h" gives the user name
        // "a%40b". Since "%" is in no encode set, the added "%40" is not escaped again.
        if (m_at_sign_seen)
            m_buffer = "%40" + m_buffer;
        m_at_sign_seen = true;
        for (char b : m_buffer) {
            if (b == ':' && !m_password_token_seen) {
                m_password_token_seen = true;
                continue;
            }
            auto& target = m_password_token_seen ? m_url.m_password : m_url.m_username;
            percent_encode(target, static_cast<unsigned char>(b), EncodeSet::Userinfo);
        }
        m_buffer.clear();
    } else if (ends_authority(c)) {
        if (m_at_sign_seen && m_buffer.empty())
            return fail("主机名为空");
        // The host state reads the buffered text again, from its start.
        m_pointer -= m_buffer.size() + 1;
        m_buffer.clear();
        m_state = State::Host;
    } else {
        m_buffer += static_cast<char>(c);
    }
    return {};
}

Result<void> UrlParser::host_state(int c)
{
    if (c == ':' && !m_inside_brackets) {
        if (m_buffer.empty())
            return fail("主机名为空");
        set_host(TRY(parse_host(m_buffer, !special())));
        m_buffer.clear();
        m_state = State::Port;
    } else if (ends_authority(c)) {
        // Leaves the terminator for path_start_state, which needs it to tell a path from a query
        // or a fragment.
        --m_pointer;
        if (special() && m_buffer.empty())
            return fail("主机名为空");
        set_host(TRY(parse_host(m_buffer, !special())));
        m_buffer.clear();
        m_state = State::PathStart;
    } else {
        if (c == '[')
            m_inside_brackets = true;
        if (c == ']')
            m_inside_brackets = false;
        m_buffer += static_cast<char>(c);
    }
    return {};
}

Result<void> UrlParser::port_state(int c)
{
    if (is_ascii_digit(c)) {
        m_buffer += static_cast<char>(c);
        // Leading zeros do not count, so "000080" is port 80. Refusing a sixth significant digit
        // at once also keeps the sum below from overflowing.
        auto first_significant = m_buffer.find_first_not_of('0');
        if (first_significant != std::string::npos && m_buffer.size() - first_significant > 5)
            return fail("端口号无效");
        return {};
    }
    if (!ends_authority(c))
        return fail("端口号无效");
    if (!m_buffer.empty()) {
        unsigned long port = 0;
        for (char digit : m_buffer)
            port = port * 10 + static_cast<unsigned long>(digit - '0');
        if (port > 65535)
            return fail("端口号无效");
        if (default_port_for_scheme(m_url.m_scheme) == port)
            m_url.m_port.reset();
        else
            m_url.m_port = static_cast<std::uint16_t>(port);
        m_buffer.clear();
    }
    reconsume_in(State::PathStart);
    return {};
}

Result<void> UrlParser::file_state(int c)
{
    m_url.m_scheme = "file";
    m_url.m_host_kind = UrlHostKind::Empty;
    m_url.m_host.clear();
    if (c == '/' || c == '\\') {
        m_state = State::FileSlash;
        return {};
    }
    if (!m_base || m_base->m_scheme != "file") {
        reconsume_in(State::Path);
        return {};
    }
    copy_host_from_base();
    continue_from_base_path(c, [this] {
        if (!starts_with_windows_drive_letter(rest_from_pointer()))
            shorten_path();
        else
            m_url.m_path.clear();
    });
    return {};
}

Result<void> UrlParser::file_slash_state(int c)
{
    if (c == '/' || c == '\\') {
        m_state = State::FileHost;
        return {};
    }
    if (m_base && m_base->m_scheme == "file") {
        copy_host_from_base();
        if (!starts_with_windows_drive_letter(rest_from_pointer()) && !m_base->m_path.empty()
            && is_windows_drive_letter(m_base->m_path[0], true))
            m_url.m_path.push_back(m_base->m_path[0]);
    }
    reconsume_in(State::Path);
    return {};
}

Result<void> UrlParser::file_host_state(int c)
{
    if (c != END_OF_INPUT && c != '/' && c != '\\' && c != '?' && c != '#') {
        m_buffer += static_cast<char>(c);
        return {};
    }
    if (is_windows_drive_letter(m_buffer, false)) {
        reconsume_in(State::Path); // the buffer is kept for the path state
        return {};
    }
    if (m_buffer.empty()) {
        m_url.m_host_kind = UrlHostKind::Empty;
        m_url.m_host.clear();
    } else {
        auto host = TRY(parse_host(m_buffer, false));
        if (host.serialized == "localhost") {
            host.kind = UrlHostKind::Empty;
            host.serialized.clear();
        }
        set_host(std::move(host));
        m_buffer.clear();
    }
    reconsume_in(State::PathStart);
    return {};
}

Result<void> UrlParser::path_start_state(int c)
{
    if (special()) {
        m_state = State::Path;
        if (c != '/' && c != '\\')
            --m_pointer;
    } else if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != END_OF_INPUT) {
        m_state = State::Path;
        if (c != '/')
            --m_pointer;
    }
    return {};
}

// Gathers one segment, already escaped, and settles it at a slash, "?", "#" or the end. Dot
// segments are resolved here and never stored.
Result<void> UrlParser::path_state(int c)
{
    bool slash = c == '/' || (special() && c == '\\');
    if (!slash && c != END_OF_INPUT && c != '?' && c != '#') {
        percent_encode(m_buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        return {};
    }
    if (is_double_dot(m_buffer)) {
        shorten_path();
        // A dot segment at the end still leaves a trailing slash: "/a/b/.." becomes "/a/" and
        // "/a/." becomes "/a/". Before a slash nothing is added, as the next segment follows.
        if (!slash)
            m_url.m_path.emplace_back();
    } else if (is_single_dot(m_buffer) && !slash) {
        m_url.m_path.emplace_back();
    } else if (!is_single_dot(m_buffer)) {
        // Only the first segment of a file URL can be a drive. "|" is not in the path's encode
        // set, so "C|" arrives here unescaped and is stored as "C:".
        if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(m_buffer, false))
            m_buffer[1] = ':';
        m_url.m_path.push_back(std::move(m_buffer));
    }
    // Needed after the move above, which leaves the string's content unspecified.
    m_buffer.clear();
    if (c == '?')
        start_query();
    else if (c == '#')
        start_fragment();
    return {};
}

Result<void> UrlParser::opaque_path_state(int c)
{
    if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c == ' ') {
        // Only a space right before "?" or "#" is escaped. Left bare it would end the text once
        // the fragment is dropped, and Url::parse would trim it when reading that text again.
        int next = at(m_pointer + 1);
        if (next == '?' || next == '#')
            m_url.m_opaque_path->append("%20");
        else
            m_url.m_opaque_path->push_back(' ');
    } else if (c != END_OF_INPUT) {
        percent_encode(*m_url.m_opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
    return {};
}

Result<void> UrlParser::query_state(int c)
{
    if (c != '#' && c != END_OF_INPUT) {
        m_buffer += static_cast<char>(c);
        return {};
    }
    // The sets differ only in the apostrophe, which is escaped for special schemes alone.
    auto set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
    for (char b : m_buffer)
        percent_encode(*m_url.m_query, static_cast<unsigned char>(b), set);
    m_buffer.clear();
    if (c == '#')
        start_fragment();
    return {};
}

Result<void> UrlParser::fragment_state(int c)
{
    // Nothing but the end of input ends a fragment, so a further "#" is kept as part of it.
    if (c != END_OF_INPUT) {
        percent_encode(*m_url.m_fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
    }
    return {};
}

// `base` may be null, and then a relative reference fails. It is only read during the call.
Result<Url> Url::parse(std::string_view input, Url const* base)
{
    // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (char c : input.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    // The parser escapes non-ASCII bytes one by one, so ill-formed input has to be replaced first:
    // a lone 0xFF ends up as "%EF%BF%BD" in a path and not as "%FF".
    if (!is_valid_utf8(cleaned))
        cleaned = utf8_lossy(cleaned);
    return UrlParser(std::move(cleaned), base).run();
}

bool Url::is_special() const
{
    return is_special_scheme(m_scheme);
}

std::optional<std::uint16_t> Url::port_or_default() const
{
    if (m_port)
        return m_port;
    return default_port_for_scheme(m_scheme);
}

std::string Url::path() const
{
    std::string out;
    UrlParser::append_path(*this, out);
    return out;
}

// Joins the stored parts, which are already escaped. An empty query or fragment still writes its
// "?" or "#"; an absent one writes nothing.
std::string Url::serialize(bool exclude_fragment) const
{
    // Room for every part at once; ":", "//", "@", the port and the separators fit in the slack.
    std::size_t size = m_scheme.size() + m_username.size() + m_password.size() + m_host.size() + 16
        + (m_opaque_path ? m_opaque_path->size() : 0) + (m_query ? m_query->size() : 0)
        + (m_fragment ? m_fragment->size() : 0);
    for (auto const& segment : m_path)
        size += segment.size() + 1;
    std::string out;
    out.reserve(size);
    out += m_scheme;
    out += ':';
    if (m_host_kind != UrlHostKind::None) {
        out += "//";
        // A password without a user name is still written, as ":pw@".
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) {
                out += ':';
                out += m_password;
            }
            out += '@';
        }
        out += m_host;
        if (m_port)
            out += fmt::format(":{}", *m_port);
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Without a host, a path starting with an empty segment would begin with "//" and be read
        // back as an authority. The segments "" and "x" are written "foo:/.//x", and the parser
        // drops the "." again.
        out += "/.";
    }
    UrlParser::append_path(*this, out);
    if (m_query) {
        out += '?';
        out += *m_query;
    }
    if (!exclude_fragment && m_fragment) {
        out += '#';
        out += *m_fragment;
    }
    return out;
}

// Expects a lower-case scheme. "file" is special but has no port, so it gives nothing here, as
// unknown schemes do.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

std::optional<std::string> url_origin(Url const& url)
{
    auto port = default_port_for_scheme(url.scheme());
    if (!port || !url.has_host())
        return std::nullopt;
    std::string origin = url.scheme() + "://" + url.host();
    if (url.port())
        origin += fmt::format(":{}", *url.port());
    return origin;
}

bool is_loopback_host(Url const& url)
{
    switch (url.host_kind()) {
    case UrlHostKind::Ipv4:
        return url.ipv4_address() == 0x7F000001 || url.ipv4_address() == 0;
    case UrlHostKind::Ipv6: {
        // ::1 and the unspecified ::, and the same two IPv4 addresses written as IPv4-mapped IPv6
        // ([::ffff:127.0.0.1], [::ffff:0.0.0.0]), which reach this machine alike.
        using Pieces = std::array<std::uint16_t, 8>;
        auto const& address = url.ipv6_address();
        return address == Pieces { 0, 0, 0, 0, 0, 0, 0, 1 } || address == Pieces {}
        || address == Pieces { 0, 0, 0, 0, 0, 0xffff, 0x7f00, 1 } || address == Pieces { 0, 0, 0, 0, 0, 0xffff, 0, 0 };
    }
    case UrlHostKind::Domain:
    case UrlHostKind::Opaque:
        // An opaque host (of a scheme the standard does not know) keeps its letters and numbers as written.
        return equals_ignoring_ascii_case(url.host(), "localhost")
            || equals_ignoring_ascii_case(url.host(), "localhost.") || url.host() == "127.0.0.1"
            || url.host() == "0.0.0.0";
    case UrlHostKind::None:
    case UrlHostKind::Empty:
        return false;
    }
    return false;
}

namespace {

void append_percent_byte(std::string& out, unsigned char c)
{
    // The high four bits pick the first digit and the low four the second: 0xE4 gives "%E4".
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

} // namespace

// Encodes a form name or value: "a b+c" becomes "a+b%2Bc", so a real plus stays distinct from a
// space. Unlike percent_encode_unreserved it keeps "*" and escapes "~".
std::string form_urlencode(std::string_view text)
{
    std::string encoded;
    // Three bytes for each input byte is the worst case, so the string does not grow while it is
    // filled.
    encoded.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_';
        if (kept) {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            append_percent_byte(encoded, c);
        }
    }
    return encoded;
}

// Writes a space as "%20" and never as "+", so the result also suits places where a plus is taken
// literally.
std::string percent_encode_unreserved(std::string_view text)
{
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~';
        if (kept)
            encoded += static_cast<char>(c);
        else
            append_percent_byte(encoded, c);
    }
    return encoded;
}

std::string form_urldecode_value(std::string_view text)
{
    std::string spaced(text);
    // Must come before the decoding: otherwise the plus produced by "%2B" would turn into a space
    // as well.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_lossy(percent_decode(spaced));
}

// Unlike form_urldecode_value this leaves "+" as it is.
std::string percent_decode_lossy(std::string_view text)
{
    return utf8_lossy(percent_decode(text));
}

// Keeps the pairs in order, duplicates included. "a=1&&b=c=d&e" gives a with "1", b with "c=d" and
// e with an empty value.
std::vector<std::pair<std::string, std::string>> form_urldecode_pairs(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        auto end = text.find('&');
        auto piece = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (piece.empty())
            continue;
        auto equals = piece.find('=');
        // Without an "=", `equals` is npos and the whole piece is the name. Splitting comes before
        // decoding, so an escaped "%3D" or "%26" stays inside its name or value.
        auto name = piece.substr(0, equals);
        auto value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        pairs.emplace_back(form_urldecode_value(name), form_urldecode_value(value));
    }
    return pairs;
}

} // namespace Quill
