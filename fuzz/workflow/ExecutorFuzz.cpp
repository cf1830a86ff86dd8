// Step configurations are stored JSON that a user, the AI or an old database supplies, and `prev` is the output of
// the step before (often a model's reply): the text, JSON and template steps must answer a value or a refusal for
// any of them, within their bounds. Image sizes are typed by the user.
#include "common/Json.h"
#include "workflow/AiSteps.h"
#include "workflow/Executor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static constexpr std::array<std::string_view, 10> KINDS = { "template.render", "text.replace", "text.cut",
        "text.firstLine", "text.trim", "text.case", "text.split", "json.pick", "json.set", "json.format" };
    if (size < 1)
        return 0;
    auto const kind = KINDS[data[0] % KINDS.size()];
    std::string_view input(reinterpret_cast<char const*>(data) + 1, size - 1);
    // The config's JSON text, a NUL byte, then `prev`.
    auto const split = input.find('\0');
    std::string_view config_text = input.substr(0, split);
    std::string_view prev = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    auto const size_result = Quill::parse_image_size(config_text);
    if (size_result && (size_result->width % 8 || size_result->height % 8 || size_result->width < 256))
        __builtin_trap();

    auto config = Quill::parse_json_strict(config_text, { .refuse_duplicate_keys = false });
    Quill::TemplateVariables const variables { { "prev", std::string(prev) }, { "input", std::string(prev) },
        { "date", "2026-12-16" }, { "time", "08:00" }, { "workflow", "fuzz" } };
    Quill::Connection none;
    auto output = Quill::execute_workflow_step(
        none, "/nonexistent/workflows", kind, config ? *config : Quill::Json::object(), variables);
    if (output && output->size() > Quill::FLOW_REPLACE_LIMIT + Quill::TEMPLATE_RESULT_LIMIT * 4 + prev.size() * 4)
        __builtin_trap();
    if (!output) {
        auto const error_kind = output.error().kind();
        if (error_kind != Quill::Error::Kind::Invalid && error_kind != Quill::Error::Kind::Message)
            __builtin_trap();
    }
    return 0;
}
