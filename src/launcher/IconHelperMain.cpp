// quillstrand-icon: renders one application's icon to a PNG file in a process of its own, so that a picture that
// takes the decoder minutes or gigabytes costs only this helper, which the application kills at its deadline.
// usage: quillstrand-icon APPLICATION_PATH OUTPUT_PATH; status 0 when the PNG was written. An OUTPUT_PATH of "-"
// writes the PNG to the standard output (the application hands a descriptor of its own file, never a path).

#include "launcher/Icons.h"

#include <cstdio>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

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
    if (std::string_view(argv[2]) == "-")
        return Quill::launcher_icon_render_to(argv[1], STDOUT_FILENO) ? 0 : 1;
    return Quill::launcher_icon_render_here(argv[1], argv[2]) ? 0 : 1;
}
