/*
 * Supplies a fixed table of HTML snippets with the number of picture fetches expected of each, and
 * fills in a snippet's addresses for a given server. A caller walks the table and hands an entry,
 * its position and the host to the fill-in function, which edits a copy, so the shared table stays
 * unchanged. The position becomes a folder in the filled-in addresses, which lets a server tell
 * from a requested path which case it belongs to.
 */
#pragma once

// Pictures in mail HTML as newsletters and mail clients write them, each with the number of remote pictures a page
// showing it fetches once remote images are allowed. "@A@" stands for a host and a folder of the case's own (the
// live test serves them on loopback and counts what the engine asks for); every address is unique.
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Testing {

// Entries are plain aggregates, so the values in the table must follow the order of these fields;
// swapping the first two would still compile, as both are C strings.
struct StylePictureCase {
    char const* name;
    // A template, not finished HTML: the marker has to be replaced before a page loads it. A
    // snippet may hold the marker twice, as the one with two layers does.
    char const* html;
    // Counts expected fetches, not addresses written. Two layers give 2 because both are painted,
    // an image set with two addresses gives 1 because one resolution is chosen, and a declaration
    // that is overridden or sits in a hidden block gives 0.
    int pictures;
};

// Returns one table shared by all files that include this header, since a static local of an
// inline function is a single object in the program. A case is known by its position here, so an
// entry inserted in the middle moves the folders of those after it.
inline std::vector<StylePictureCase> const& style_picture_cases()
{
    // Built once, on the first call, even when several threads make that call together.
    static std::vector<StylePictureCase> const cases {
        { "hero cell background",
            "<table width=\"600\"><tr><td style=\"background:#1a73e8 url('http://@A@/hero.jpg') "
            "no-repeat center / cover;height:40px;color:#fff\">Welcome</td></tr></table>",
            1 },
        { "background with a short escape", "<div style=\"background:\\75 rl(http://@A@/e1.png);height:20px\">x</div>",
            1 },
        { "six-digit escape and its white space",
            "<div style=\"background-image: \\000075 rl(http://@A@/e2.png);height:20px\">x</div>", 1 },
        { "escape written as a character reference",
            "<div style=\"background-image:&#92;75rl(http://@A@/e3.png);height:20px\">x</div>", 1 },
        { "escaped letters in the address",
            "<div style=\"background-image:url(http://@A@/\\65 4.png);height:20px\">x</div>", 1 },
        { "scheme-relative address", "<div style=\"background-image:url(//@A@/sr.png);height:20px\">x</div>", 1 },
        { "scheme-relative address in quotes",
            "<div style=\"background:url(&quot;//@A@/sr2.png&quot;) repeat-x;height:20px\">x</div>", 1 },
        { "upper-case scheme and function",
            "<div style=\"BACKGROUND-IMAGE:URL(HTTP://@A@/up.png);height:20px\">x</div>", 1 },
        { "two layers",
            "<div style=\"background-image:url(http://@A@/l1.png), url(http://@A@/l2.png);height:20px\">x</div>", 2 },
        { "image set fetches one resolution",
            "<div style=\"background-image:-webkit-image-set(url(http://@A@/s1.png) 1x, url(http://@A@/s2.png) "
            "2x);height:20px\">x</div>",
            1 },
        { "border image", "<div style=\"border:10px solid #ccc;border-image:url(http://@A@/bi.png) 30 round\">x</div>",
            1 },
        { "list picture on the list, shown by its items",
            "<ul style=\"list-style-image:url(http://@A@/m1.png)\"><li>one</li><li>two</li></ul>", 1 },
        { "list picture on an item", "<ol><li style=\"list-style:url(http://@A@/m2.png) disc inside\">one</li></ol>",
            1 },
        { "list item by display",
            "<div style=\"display:list-item;list-style-image:url(http://@A@/m3.png);margin-left:"
            "20px\">x</div>",
            1 },
        { "generated content", "<div style=\"content:url(http://@A@/ct.png)\">x</div>", 1 },
        { "cursor picture", "<div style=\"cursor:url(http://@A@/cu.png), pointer;height:20px\">x</div>", 1 },
        { "mask picture", "<div style=\"-webkit-mask-image:url(http://@A@/mk.png);height:20px\">x</div>", 1 },
        { "shape outside",
            "<div style=\"float:left;width:20px;height:20px;shape-outside:url(http://@A@/sh.png)\">x</div>", 1 },
        { "important wins over a later declaration",
            "<div style=\"background-image:url(http://@A@/imp.png) "
            "!important;background-image:none;height:20px\">x</div>",
            1 },
        { "image element", "<p><img src=\"http://@A@/img.png\" width=\"20\" height=\"20\" alt=\"logo\"></p>", 1 },
        { "address broken by a space", "<div style=\"background:url(http://@A@/a b.png);height:20px\">x</div>", 0 },
        { "address broken by a quote", "<div style=\"background:url(http://@A@/a'b.png);height:20px\">x</div>", 0 },
        { "rule text pasted into a style",
            "<div style=\"color:#333}td{background:url(http://@A@/br1.png);height:20px\">x</div>", 0 },
        { "address inside braces", "<div style=\"background:{url(http://@A@/br2.png)};height:20px\">x</div>", 0 },
        { "behavior of another engine", "<div style=\"behavior:url(http://@A@/pie.htc);height:20px\">x</div>", 0 },
        { "binding of another engine", "<div style=\"-moz-binding:url(http://@A@/b.xml#x);height:20px\">x</div>", 0 },
        // The engine fetches a declared list picture whether or not a marker shows it.
        { "list style on a block without a marker",
            "<div style=\"list-style:square url(http://@A@/nm1.png)\"><p>no list here</p></div>", 1 },
        { "list item made a block",
            "<ul><li style=\"display:block;list-style-image:url(http://@A@/nm2.png)\">x</li></ul>", 1 },
        { "list picture with items of their own none",
            "<ul style=\"list-style-image:url(http://@A@/nm3.png)\"><li style=\"list-style:none\">x</li></ul>", 1 },
        { "list picture replaced by a later none",
            "<ul style=\"list-style-image:url(http://@A@/nm4.png);list-style:none\"><li>x</li></ul>", 0 },
        { "hidden preheader",
            "<div style=\"display:none;max-height:0;background:url(http://@A@/hid.png)\">preview</div>", 0 },
        { "inside a hidden block",
            "<div style=\"display:none\"><p style=\"background-image:url(http://@A@/hid2.png)\">x</p></div>", 0 },
        { "overridden by a later shorthand",
            "<div style=\"background-image:url(http://@A@/old.png);background:#fff;height:20px\">x</div>", 0 },
        { "address in a comment", "<div style=\"/* background:url(http://@A@/c.png) */ color:red;height:20px\">x</div>",
            0 },
        { "unknown property", "<div style=\"x-background:url(http://@A@/u.png);height:20px\">x</div>", 0 },
        { "relative, data and cid addresses",
            "<div style=\"background-image:url(images/bg.png), url(data:image/gif;base64,R0lGODlhAQABAAAAACw=), "
            "url(cid:bg@mail);height:20px\">x</div>",
            0 },
        { "cell background attribute of old mail",
            "<table><tr><td background=\"http://@A@/td.png\">x</td></tr></table>", 0 },
    };
    return cases;
}

// The case's HTML with its own folder on `host`.
inline std::string style_picture_html(StylePictureCase const& entry, std::string_view host, std::size_t index)
{
    std::string html = entry.html;
    // With host h and index 3 this gives h/c3. The templates put a slash right after the marker,
    // so the path begins with /c3/; match it with that slash, or case 1 would also claim the
    // requests of case 10.
    std::string authority = std::string(host) + "/c" + std::to_string(index);
    // Each search resumes behind the text just put in: with h/c3, four characters long, a marker
    // found at 10 makes the next search start at 14. Starting again from 0 would never end for a
    // host that itself contained the marker.
    for (auto at = html.find("@A@"); at != std::string::npos; at = html.find("@A@", at + authority.size()))
        html.replace(at, 3, authority);
    return html;
}

} // namespace Quill::Testing
