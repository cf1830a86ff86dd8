/*
 * Turns version text into a SemVer and back. parse_semver cuts the text at the first "-" or "+",
 * reads three numbers before the cut and checks the dotted identifiers after it; the first failure
 * ends the parse with a message that quotes the whole input. Since leading zeros in numbers and
 * empty parts are refused, text that parses comes back unchanged from to_string.
 */
#include "acl/SemVer.h"

#include <fmt/format.h>
#include <limits>

namespace Quill::Acl {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Takes one number of the core; whole is used only in the error messages.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view whole)
{
    if (text.empty())
        return fail(fmt::format("invalid version `{}`: a number is empty", whole));
    // A lone "0" passes, while "01" is refused.
    if (text.size() > 1 && text[0] == '0')
        return fail(fmt::format("invalid version `{}`: a number has a leading zero", whole));
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return fail(fmt::format("invalid version `{}`: `{}` is not a number", whole, text));
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. The maximum
        // ends in 1615: at value 1844674407370955161 a digit 5 still fits, but with 6 the limit
        // drops to 1844674407370955160 and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return fail(fmt::format("invalid version `{}`: a number is too large", whole));
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zero.
Result<void> check_identifiers(std::string_view part, bool numeric_without_leading_zero, std::string_view whole)
{
    std::size_t start = 0;
    while (true) {
        auto dot = part.find('.', start);
        // After a trailing dot, start equals the size of part, so substr yields an empty
        // identifier and "rc." is refused below.
        auto identifier = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (identifier.empty())
            return fail(fmt::format("invalid version `{}`: an identifier is empty", whole));
        bool numeric = true;
        for (char c : identifier) {
            if (!is_identifier_char(c))
                return fail(fmt::format("invalid version `{}`: unexpected character `{}`", whole, c));
            numeric = numeric && is_digit(c);
        }
        // "rc.01" fails for a pre-release, but "0a1" passes because it is not all digits. Build
        // parts skip this rule, so "+001" is kept.
        if (numeric_without_leading_zero && numeric && identifier.size() > 1 && identifier[0] == '0')
            return fail(fmt::format("invalid version `{}`: a numeric identifier has a leading zero", whole));
        if (dot == std::string_view::npos)
            return {};
        start = dot + 1;
    }
}

} // namespace

Result<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    // The first of the two signs decides: in "1.0.0+a-b" the dash belongs to the build part.
    auto core_end = text.find_first_of("-+");
    auto core = text.substr(0, core_end);
    auto first_dot = core.find('.');
    auto second_dot = first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos)
        return fail(fmt::format("invalid version `{}`: expected MAJOR.MINOR.PATCH", text));
    version.major = TRY(parse_number(core.substr(0, first_dot), text));
    version.minor = TRY(parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1), text));
    version.patch = TRY(parse_number(core.substr(second_dot + 1), text));
    if (core_end == std::string_view::npos)
        return version;
    auto rest = text.substr(core_end);
    if (rest[0] == '-') {
        auto plus = rest.find('+');
        // For "-rc.1+b5" plus is 5, and the 4 characters from index 1 give "rc.1"; rest then
        // becomes "+b5" for the build step.
        auto pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
        TRY(check_identifiers(pre, true, text));
        version.pre_release = std::string(pre);
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
    }
    if (!rest.empty()) {
        auto build = rest.substr(1);
        TRY(check_identifiers(build, false, text));
        version.build = std::string(build);
    }
    return version;
}

std::string SemVer::to_string() const
{
    auto text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build.empty())
        text += "+" + build;
    return text;
}

} // namespace Quill::Acl
