// Templates are written by the user or the AI and filled with the output of earlier steps.
#include "common/Unicode.h"
#include "workflow/Template.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    // Up to the first NUL byte is the value of prev; the rest is the template.
    auto const split = input.find('\0');
    std::string_view value = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
    std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);

    // The value repeated makes large expansions reachable from small inputs.
    std::string large;
    for (int i = 0; i < 64 && !value.empty(); ++i)
        large += value;
    Quill::TemplateVariables const variables { { "prev", std::string(value) }, { "input", large }, { "date.iso", "" } };
    auto rendered = Quill::render_template(text, variables);
    if (rendered && Quill::scalar_count(*rendered) > Quill::TEMPLATE_RESULT_LIMIT)
        __builtin_trap();
    if (!rendered && !rendered.error().is_final())
        __builtin_trap();
    return 0;
}
