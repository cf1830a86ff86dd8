// quillstrand-icon: renders one application's icon to a PNG file in a process of its own, so that a picture that
// takes the decoder minutes or gigabytes costs only this helper, which the application kills at its deadline.
// usage: quillstrand-icon APPLICATION_PATH OUTPUT_PATH; status 0 when the PNG was written.

#include "launcher/Icons.h"

#include <cstdio>
#include <sys/resource.h>

namespace {

// A decoded source of the largest accepted side takes 256 MiB; nothing an icon needs comes near this.
constexpr rlim_t ADDRESS_SPACE_LIMIT = rlim_t(1) << 30;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: quillstrand-icon APPLICATION_PATH OUTPUT_PATH\n");
        return 2;
    }
    rlimit limit { ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT };
    (void)::setrlimit(RLIMIT_AS, &limit);
    return Quill::launcher_icon_render_here(argv[1], argv[2]) ? 0 : 1;
}
