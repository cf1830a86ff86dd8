// Mail HTML comes from any sender. The sanitiser must never crash or hang, and the page it makes, parsed again as a
// browser would, must have a body with no script or style element, no element outside the HTML namespace, no event
// handler and no link or source other than an absolute http, https or mailto URL; cleaning it again must not either.
#include "common/Unicode.h"
#include "common/Url.h"
#include "mail/Sanitize.h"

#include <cstddef>
#include <cstdint>
#include <gumbo.h>
#include <string>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void require_safe_page(std::string const& page)
{
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    auto const& html = output->root->v.element;
    // head, the line feed after it, body: nothing of the message reaches the head or beyond the body.
    require(html.children.length == 3);
    auto const* head = static_cast<GumboNode const*>(html.children.data[0]);
    require(head->type == GUMBO_NODE_ELEMENT && head->v.element.children.length == 5);
    auto const* body = static_cast<GumboNode const*>(html.children.data[2]);
    require(body->type == GUMBO_NODE_ELEMENT && body->v.element.tag == GUMBO_TAG_BODY);
    std::vector<GumboNode const*> stack { body };
    while (!stack.empty()) {
        auto const* node = stack.back();
        stack.pop_back();
        require(node->type != GUMBO_NODE_COMMENT);
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        auto const& element = node->v.element;
        require(element.tag_namespace == GUMBO_NAMESPACE_HTML);
        require(element.tag != GUMBO_TAG_SCRIPT && element.tag != GUMBO_TAG_STYLE && element.tag != GUMBO_TAG_IFRAME
            && element.tag != GUMBO_TAG_BASE && element.tag != GUMBO_TAG_META && element.tag != GUMBO_TAG_FORM
            && element.tag != GUMBO_TAG_TEMPLATE && element.tag != GUMBO_TAG_UNKNOWN);
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            auto const* attribute = static_cast<GumboAttribute const*>(element.attributes.data[i]);
            std::string_view name = attribute->name;
            require(!name.starts_with("on") && name != "srcdoc" && name != "formaction");
            if (name == "href" || name == "src") {
                auto url = Quill::Url::parse(attribute->value);
                require(url && (url->scheme() == "http" || url->scheme() == "https" || url->scheme() == "mailto"));
            }
        }
        for (unsigned i = 0; i < element.children.length; ++i)
            stack.push_back(static_cast<GumboNode const*>(element.children.data[i]));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    if (size == 0)
        return 0;
    bool remote = data[0] & 1;
    std::string_view html(reinterpret_cast<char const*>(data + 1), size - 1);
    auto once = sanitize_mail_html(html, remote);
    require(is_valid_utf8(once.html));
    require_safe_page(render_document(html, remote).page);
    auto twice = render_document(sanitize_mail_html(html, false).html, remote);
    require_safe_page(twice.page);
    require(twice.blocked_images == 0);
    (void)bound_html_nesting(html, 4);
    (void)bound_html_nesting(html, 8, 2);
    // Budgets small enough that the parser's or the page's runs out on ordinary input: the parse is left mid-way
    // and the page falls back to the text, which must be just as safe.
    require_safe_page(
        render_document(html, remote, { .parse_bytes = 64 * 1024, .page_bytes = 4096, .page_elements = 64 }).page);
    return 0;
}
