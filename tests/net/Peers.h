#pragma once

// Real peers on the loopback address for network tests: the scripted Python HTTP server, tinyproxy, a closed port
// (a dead proxy) and a listener that never answers (a proxy that times out).

#include "common/Json.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "net/HttpClient.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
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

// A child process we started; killed and reaped when dropped. Its standard error goes to `error_log` when one is
// given (the reason a peer did not start), else nowhere.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, bool capture_stdout, std::filesystem::path const& error_log = {})
    {
        int pipe_fds[2] = { -1, -1 };
        if (capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            int null_fd = ::open("/dev/null", O_RDWR);
            int error_fd = error_log.empty() ? null_fd : ::open(error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(capture_stdout ? pipe_fds[1] : null_fd, STDOUT_FILENO);
            ::dup2(error_fd < 0 ? null_fd : error_fd, STDERR_FILENO);
            ::dup2(null_fd, STDIN_FILENO);
            std::vector<char*> args;
            for (auto& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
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
    // The port a peer prints on its first line; a peer that ends first or prints something else throws.
    int read_port(std::string_view name)
    {
        auto line = read_line();
        auto port = parse_decimal_u32(line);
        if (!port || *port == 0 || *port > 65535)
            throw std::runtime_error(fmt::format("{} did not start: it printed \"{}\" instead of its port{}", name,
                line, running() ? "" : " and ended"));
        return static_cast<int>(*port);
    }
    // False once the child has ended (it is reaped then).
    bool running()
    {
        if (m_pid <= 0)
            return false;
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0)
            return true;
        m_pid = -1;
        return false;
    }

private:
    pid_t m_pid { -1 };
    int m_stdout { -1 };
};

// How long a peer may take to listen: a loaded two-core machine starts dovecot in seconds, not milliseconds.
inline constexpr std::chrono::seconds PEER_START_LIMIT { 30 };

// The last `count` lines of a log, for a failure message.
inline std::string last_lines(std::string_view text, std::size_t count = 15)
{
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    auto start = text.size();
    for (std::size_t lines = 0; lines < count && start > 0; ++lines) {
        auto newline = text.rfind('\n', start - 1);
        start = newline == std::string_view::npos ? 0 : newline;
    }
    if (start > 0)
        ++start; // past the line end that precedes the kept lines
    return std::string(text.substr(start));
}

// Polls until every port accepts, for at most PEER_START_LIMIT; a peer that ends or never listens throws with the
// last lines of its log, so the tests that need it fail with the reason instead of being skipped.
inline void wait_for_ports(
    ChildProcess& process, std::vector<int> const& ports, std::string_view name, std::filesystem::path const& log = {})
{
    auto deadline = std::chrono::steady_clock::now() + PEER_START_LIMIT;
    auto all_accept = [&] { return std::ranges::all_of(ports, [](int port) { return port_accepts(port); }); };
    while (!all_accept()) {
        bool ended = !process.running();
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            auto text = !log.empty() && std::filesystem::exists(log) ? read_text(log) : std::string();
            throw std::runtime_error(fmt::format("{} did not start: {}; last lines of its log:\n{}", name,
                ended ? "it ended" : fmt::format("nothing listened within {} s", PEER_START_LIMIT.count()),
                text.empty() ? "(empty)" : last_lines(text)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A peer that a whole test suite shares, started in SetUpTestSuite. When it cannot start, every test of the suite
// fails in its SetUp with the reason (a failure in SetUpTestSuite alone would show the tests as skipped).
template<typename Peer>
class SuitePeer {
public:
    template<typename... Arguments>
    void start(Arguments&&... arguments)
    {
        try {
            m_peer = std::make_unique<Peer>(std::forward<Arguments>(arguments)...);
            m_failure.clear();
        } catch (std::exception const& error) {
            m_peer.reset();
            m_failure = error.what();
        }
    }
    // Runs the suite's preparation of the started peer (mail to deliver, say); its failure counts as not started.
    template<typename Preparation>
    void prepare(Preparation preparation)
    {
        if (!m_peer)
            return;
        try {
            preparation(*m_peer);
        } catch (std::exception const& error) {
            m_peer.reset();
            m_failure = error.what();
        }
    }
    void stop() { m_peer.reset(); }
    bool ready() const { return m_peer != nullptr; }
    std::string const& failure() const { return m_failure; }
    Peer& operator*() const { return *m_peer; }
    Peer* operator->() const { return m_peer.get(); }

private:
    std::unique_ptr<Peer> m_peer;
    std::string m_failure;
};

// A scripted Python server on a free loopback port: it prints its port, answers by its routes and records every
// request it received. `extra` are arguments after the script.
class ScriptedServer {
public:
    ScriptedServer(std::string const& script, std::vector<std::string> extra, std::string default_path)
        : m_process(command(script, std::move(extra)), true)
        , m_default_path(std::move(default_path))
    {
        m_port = m_process.read_port(script);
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
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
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

inline int run_shell(std::string const& command)
{
    return std::system(command.c_str());
}

inline std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A certificate authority and a server certificate it signed for `alt_names` ("DNS:a.test,IP:127.0.0.1"), made with
// the openssl tool in `dir`: ca.pem, server.pem and server.key, readable by every user.
inline void make_test_certificates(std::filesystem::path const& dir, std::string_view alt_names)
{
    auto command = fmt::format(
        "cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj '/CN=Quillstrand Test CA' "
        "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost "
        "&& printf 'subjectAltName={1}\\nbasicConstraints=CA:FALSE\\n' > ext.cnf "
        "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf && chmod 644 server.key server.pem ca.pem",
        shell_quote(dir.string()), alt_names);
    if (run_shell("(" + command + ") >/dev/null 2>&1") != 0)
        throw std::runtime_error("openssl could not make the test certificates");
}

// While it lives, https requests of every client trust the certificate authorities of that PEM file.
class TrustedForTesting {
public:
    explicit TrustedForTesting(std::filesystem::path const& pem_file)
    {
        Net::set_certificate_authorities_for_testing(pem_file.string());
    }
    ~TrustedForTesting() { Net::set_certificate_authorities_for_testing({}); }
    TrustedForTesting(TrustedForTesting const&) = delete;
    TrustedForTesting& operator=(TrustedForTesting const&) = delete;
};

// The scripted server of tests/net/fake_http.py.
class FakeHttp : public ScriptedServer {
public:
    explicit FakeHttp(Json const& routes = Json::object())
        : ScriptedServer("tests/net/fake_http.py", { routes.dump() }, "/")
    {
    }
    // Serves TLS as well (to a client that opens with a handshake) with the server certificate that
    // `make_test_certificates` left in `certificates`.
    FakeHttp(Json const& routes, std::filesystem::path const& certificates)
        : ScriptedServer("tests/net/fake_http.py",
            { routes.dump(), (certificates / "server.pem").string(), (certificates / "server.key").string() }, "/")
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

struct TinyproxyOptions {
    // Patterns of URLs it refuses with 403 (its Filter file, regular expressions matched against whole URLs; the
    // "URL" of a tunnel is its "host:port").
    std::vector<std::string> filtered {};
    // The loopback address its own connections to servers leave from, so a server tells proxied requests from
    // direct ones by the peer address even inside a tunnel. Empty: the system's choice (127.0.0.1).
    std::string outgoing_address {};
    // A user name and password it asks of every client: without them it answers 407.
    std::optional<std::pair<std::string, std::string>> basic_auth {};
};

// microsocks from Debian on a free loopback port: a SOCKS5 proxy that resolves the names it is given itself.
class Microsocks {
public:
    // `outgoing_address`: the loopback address its connections to servers leave from, so a server tells proxied
    // requests from direct ones; empty for the system's choice.
    explicit Microsocks(std::string const& outgoing_address = {})
        : m_port(closed_port())
        , m_process(arguments(m_port, outgoing_address), false, m_dir / "microsocks.log")
    {
        wait_for_ports(m_process, { m_port }, "microsocks", m_dir / "microsocks.log");
    }
    int port() const { return m_port; }

private:
    static std::vector<std::string> arguments(int port, std::string const& outgoing_address)
    {
        std::vector<std::string> line { "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port) };
        if (!outgoing_address.empty())
            line.insert(line.end(), { "-b", outgoing_address });
        return line;
    }

    TempDir m_dir;
    int m_port;
    ChildProcess m_process;
};

// tinyproxy from Debian on a free loopback port, in the foreground.
class Tinyproxy {
public:
    explicit Tinyproxy(TinyproxyOptions const& options = {})
        : m_port(closed_port())
    {
        std::string config = fmt::format(
            "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n", m_port);
        if (!options.filtered.empty()) {
            std::string patterns;
            for (auto const& pattern : options.filtered)
                patterns += pattern + "\n";
            auto filter = m_dir / "filter";
            write_text(filter, patterns);
            ::chmod(filter.c_str(), 0644);
            config += fmt::format("Filter \"{}\"\nFilterURLs On\n", filter.string());
        }
        if (!options.outgoing_address.empty())
            config += fmt::format("Bind {}\n", options.outgoing_address);
        if (options.basic_auth)
            config += fmt::format("BasicAuth {} {}\n", options.basic_auth->first, options.basic_auth->second);
        if (::geteuid() == 0)
            config += "User nobody\nGroup nogroup\n";
        // Its own log file is written line by line (its standard output is buffered while it runs), and opened
        // after it drops to that user.
        m_requests = m_dir / "requests.log";
        write_text(m_requests, "");
        ::chmod(m_requests.c_str(), 0666);
        config += fmt::format("LogFile \"{}\"\n", m_requests.string());
        auto path = m_dir / "tinyproxy.conf";
        write_text(path, config);
        ::chmod(m_dir.path().c_str(), 0755);
        ::chmod(path.c_str(), 0644);
        auto output = m_dir / "tinyproxy.out";
        m_process.emplace(std::vector<std::string> { "/usr/bin/tinyproxy", "-d", "-c", path.string() }, false, output);
        wait_for_ports(*m_process, { m_port }, "tinyproxy", output);
    }
    int port() const { return m_port; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

    // The request lines it was asked so far, in order ("CONNECT 127.0.0.1:8080 HTTP/1.1", "GET http://… HTTP/1.1"),
    // read from its log.
    std::vector<std::string> request_lines() const
    {
        static constexpr std::string_view marker = "): ";
        std::vector<std::string> lines;
        auto text = read_text(m_requests);
        for (std::string_view rest = text; !rest.empty();) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto at = line.find("]: Request (file descriptor ");
            if (at == std::string_view::npos)
                continue;
            auto after = line.find(marker, at);
            if (after != std::string_view::npos)
                lines.emplace_back(line.substr(after + marker.size()));
        }
        return lines;
    }

private:
    TempDir m_dir;
    int m_port;
    std::filesystem::path m_requests;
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

// This machine's own name, which its resolver answers with one of its own addresses (Debian's /etc/hosts gives
// 127.0.0.1 or 127.0.1.1): a name that a proxy resolving names itself turns into this machine.
inline std::string own_host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        throw std::runtime_error("gethostname failed");
    return name;
}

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
