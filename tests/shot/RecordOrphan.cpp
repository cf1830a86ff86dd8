// Starts the real recorder on the display in DISPLAY into the file named by its argument, says "recorder PID" on
// standard error and waits to be killed: the test kills it and watches the recorder finish the movie by itself.
#include "platform/ScreenCapture.h"
#include "shot/Shot.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    char const* display = std::getenv("DISPLAY");
    auto arguments = Quill::recorder_arguments({ .display = display ? display : "",
        .area = { .x = 0, .y = 0, .width = 320, .height = 240 },
        .draw_mouse = false,
        .audio_input = {},
        .file = argv[1] });
    Quill::Platform::MaimCapture capture;
    auto recorder = capture.start_recorder(arguments, STDERR_FILENO);
    if (!recorder) {
        std::fprintf(stderr, "failed %s\n", recorder.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "recorder %d\n", recorder->pid());
    for (;;)
        ::pause();
}
