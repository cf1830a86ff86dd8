#include "lib/Panic.h"

#include "lib/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace Quill {

static std::mutex s_panic_lock;
static std::filesystem::path s_trace_file;

void install_panic_trace(std::filesystem::path trace_file)
{
    std::lock_guard lock(s_panic_lock);
    s_trace_file = std::move(trace_file);
}

void report_panic(std::string_view location, std::string_view payload)
{
    std::string where = location.empty() ? std::string("（位置未知）") : std::string(location);
    std::filesystem::path file;
    {
        std::lock_guard lock(s_panic_lock);
        file = s_trace_file;
    }
    if (!file.empty())
        file_append_bytes(file, fmt::format("{} PANIC {} —— {}\n", trace_timestamp(), where, payload));
    std::fprintf(stderr, "panic at %s: %.*s\n", where.c_str(), static_cast<int>(payload.size()), payload.data());
}

std::string current_exception_text()
{
    try {
        throw;
    } catch (std::exception const& error) {
        return error.what();
    } catch (std::string const& text) {
        return text;
    } catch (char const* text) {
        return text;
    } catch (...) {
        return "（panic 内容不是字符串）";
    }
}

void install_terminate_handler()
{
    std::set_terminate([] {
        std::string payload = std::current_exception() ? current_exception_text() : std::string("std::terminate");
        report_panic({}, payload);
        std::abort();
    });
}

bool run_guarded(std::function<void()> const& body, std::string_view what)
{
    try {
        body();
        return true;
    } catch (...) {
        report_panic(what, current_exception_text());
        return false;
    }
}

bool spawn_detached_thread(std::string name, std::function<void()> body)
{
    try {
        std::thread thread([name, body = std::move(body)] {
            if (!name.empty())
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            run_guarded(body, {});
        });
        thread.detach();
        return true;
    } catch (std::system_error const&) {
        return false;
    }
}

}
