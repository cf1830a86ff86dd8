#pragma once

// Real peers on the loopback address for network tests: the scripted Python HTTP server, tinyproxy, a closed port
// (a dead proxy) and a listener that never answers (a proxy that times out).

#include "common/Json.h"
#include "common/Unicode.h"
#include "net/HttpClient.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Quill::Testing {

// A client with the given settings and the rest at their defaults.
inline Net::HttpClient make_client(Net::ProxyMode proxy,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000), int max_redirects = 10,
    std::string user_agent = {})
{
    Net::HttpClientConfig config;
    config.user_agent = std::move(user_agent);
    config.connect_timeout = std::chrono::milliseconds(1000);
    config.timeout = timeout;
    config.proxy = proxy;
    config.max_redirects = max_redirects;
    return *Net::HttpClient::build(std::move(config));
}

// A loopback port that nothing listens on (bound once, then released).
inline int closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool port_accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Accepts connections into its backlog and never reads or answers them.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd { -1 };
    int m_port { 0 };
};

// A child process we started; killed and reaped when dropped.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, bool capture_stdout)
    {
        int pipe_fds[2] = { -1, -1 };
        if (capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(capture_stdout ? pipe_fds[1] : null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            ::dup2(null_fd, STDIN_FILENO);
            std::vector<char*> args;
            for (auto& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (capture_stdout) {
            ::close(pipe_fds[1]);
            m_stdout = pipe_fds[0];
        }
    }
    ~ChildProcess()
    {
        if (m_stdout >= 0)
            ::close(m_stdout);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string read_line()
    {
        std::string line;
        char c;
        while (::read(m_stdout, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

private:
    pid_t m_pid { -1 };
    int m_stdout { -1 };
};

// A scripted Python server on a free loopback port: it prints its port, answers by its routes and records every
// request it received. `extra` are arguments after the script.
class ScriptedServer {
public:
    ScriptedServer(std::string const& script, std::vector<std::string> extra, std::string default_path)
        : m_process(command(script, std::move(extra)), true)
        , m_default_path(std::move(default_path))
    {
        m_port = std::stoi(m_process.read_line());
        m_client.emplace(make_client(Net::ProxyMode::None));
    }
    int port() const { return m_port; }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    std::string url() const { return url(m_default_path); }

    void set_routes(Json const& routes) { control("POST", "/__routes", routes.dump()); }
    void reset() { control("POST", "/__reset", ""); }
    Json requests() { return Json::parse(control("GET", "/__requests", std::nullopt)); }

protected:
    // One request to the server's own control paths ("/__…"); the answer's body.
    std::string control(std::string method, std::string path, std::optional<std::string> body)
    {
        Net::HttpRequest request;
        request.method = std::move(method);
        request.url = url(path);
        request.body = std::move(body);
        auto response = m_client->send(request);
        if (!response)
            throw std::runtime_error(response.error().text);
        return response->body;
    }

private:
    static std::vector<std::string> command(std::string const& script, std::vector<std::string> extra)
    {
        std::vector<std::string> arguments { "/usr/bin/python3", std::string(QUILL_SOURCE_DIR) + "/" + script };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    ChildProcess m_process;
    std::string m_default_path;
    int m_port { 0 };
    std::optional<Net::HttpClient> m_client;
};

// The scripted server of tests/net/fake_http.py.
class FakeHttp : public ScriptedServer {
public:
    explicit FakeHttp(Json const& routes = Json::object())
        : ScriptedServer("tests/net/fake_http.py", { routes.dump() }, "/")
    {
    }
};

// The forwarding proxy of tests/net/fake_proxy.py: its own name lookup answers "host:port" with the "address:port"
// the table gives, whatever the client resolved.
class FakeProxy : public ScriptedServer {
public:
    explicit FakeProxy(Json const& table)
        : ScriptedServer("tests/net/fake_proxy.py", { table.dump() }, "")
    {
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }
    // The request lines it was asked, in order.
    Json lines() { return Json::parse(control("GET", "/__lines", std::nullopt)); }
};

// tinyproxy from Debian on a free loopback port, in the foreground. `filtered` are patterns of URLs it refuses
// with 403 (its Filter file, matched against whole URLs).
class Tinyproxy {
public:
    explicit Tinyproxy(std::vector<std::string> const& filtered = {})
        : m_port(closed_port())
    {
        std::string config = fmt::format(
            "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Critical\n", m_port);
        if (!filtered.empty()) {
            std::string patterns;
            for (auto const& pattern : filtered)
                patterns += pattern + "\n";
            auto filter = m_dir / "filter";
            write_text(filter, patterns);
            ::chmod(filter.c_str(), 0644);
            config += fmt::format("Filter \"{}\"\nFilterURLs On\n", filter.string());
        }
        if (::geteuid() == 0)
            config += "User nobody\nGroup nogroup\n";
        auto path = m_dir / "tinyproxy.conf";
        write_text(path, config);
        ::chmod(m_dir.path().c_str(), 0755);
        ::chmod(path.c_str(), 0644);
        m_process.emplace(std::vector<std::string> { "/usr/bin/tinyproxy", "-d", "-c", path.string() }, false);
        for (int i = 0; i < 200 && !port_accepts(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int port() const { return m_port; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

private:
    TempDir m_dir;
    int m_port;
    std::optional<ChildProcess> m_process;
};

// Every proxy variable unset, so the machine's own settings never leak into a test.
class NoProxyEnv {
public:
    NoProxyEnv()
    {
        for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy", "NO_PROXY" })
            m_env.set(name, std::nullopt);
    }
    void set(char const* name, std::string value) { m_env.set(name, std::move(value)); }

private:
    ScopedEnv m_env;
};

// What a hostile peer may answer: a member holding an array nested `levels` deep, then a second member (adding
// it to a fully read object used to copy the first one recursively, beyond the stack).
inline std::string deeply_nested_json(int levels = 60000)
{
    return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"b\":1}";
}

// Header names of a recorded request, in the order received.
inline std::vector<std::string> header_names(Json const& request)
{
    std::vector<std::string> names;
    for (auto const& pair : request["headers"])
        names.push_back(pair[0].get<std::string>());
    return names;
}

inline std::optional<std::string> header_value(Json const& request, std::string_view name)
{
    for (auto const& pair : request["headers"]) {
        if (Quill::equals_ignoring_ascii_case(pair[0].get<std::string>(), name))
            return pair[1].get<std::string>();
    }
    return std::nullopt;
}

} // namespace Quill::Testing
