// Linked into every program of a sanitizer build (-DQUILL_SANITIZE=...): the options hold however a program is
// started (by ctest, by a test that starts the application, by hand), with no environment to set up.

extern "C" char const* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0";
}

// QUILL_SANITIZE_DIR: this folder, set by the build.
extern "C" char const* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1:suppressions=\"" QUILL_SANITIZE_DIR "/ubsan-suppressions.txt\"";
}

// Leaks inside system libraries the tests load, never in our code: caches and singletons that live as long as the
// process and are not freed at exit.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libjavascriptcoregtk\n"
           "leak:libwebkit2gtk\n"
           "leak:libfontconfig\n"
           "leak:libglib-2.0\n"
           "leak:libgobject-2.0\n"
           "leak:libgio-2.0\n"
           "leak:libgtk-3\n"
           "leak:libgdk-3\n"
           "leak:libgdk_pixbuf\n"
           "leak:libcairo\n"
           "leak:libpango\n"
           "leak:libharfbuzz\n"
           "leak:libsecret\n"
           "leak:libsoup\n"
           "leak:libX11\n"
           "leak:libdbus\n"
           "leak:libp11-kit\n"
           "leak:libgnutls\n";
}
