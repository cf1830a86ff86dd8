#pragma once

// A private dovecot for mail tests: run in the foreground as our child on free loopback ports (imap and imaps on
// 127.0.0.1 and ::1), with a passwd-file user, a maildir, no delay after a failed login, and a CA and server
// certificate (for localhost, imap.test, 127.0.0.1 and ::1) made with the openssl tool. SSL_CERT_FILE points at the CA
// while the fixture lives, so the client's default trust store accepts the server.

#include "net/Peers.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <fmt/format.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill::Testing {

class Dovecot {
public:
    static constexpr char const* USER = "alice@example.com";
    static constexpr char const* PASSWORD = "s3cret \"quoted\" \\ pass";

    // `binary` is the server program; a test of the start-up failure hands in one that does not exist.
    explicit Dovecot(std::string const& binary = "/usr/sbin/dovecot")
        : m_imap_port(closed_port())
        , m_imaps_port(closed_port())
        , m_cert_env("SSL_CERT_FILE", (m_dir / "ca.pem").string())
    {
        ::chmod(m_dir.path().c_str(), 0755);
        make_test_certificates(m_dir.path(), "DNS:localhost,DNS:imap.test,IP:127.0.0.1,IP:::1");
        bool root = ::geteuid() == 0;
        // Dovecot never runs a mail user or its login process as root; as root the test borrows nobody.
        unsigned uid = root ? 65534 : ::getuid();
        unsigned gid = root ? 65534 : ::getgid();
        m_mail_uid = uid;
        m_mail_gid = gid;
        std::string self = root ? "root" : ::getpwuid(::getuid())->pw_name;
        auto mail = m_dir / "mail";
        auto home = m_dir / "home";
        std::filesystem::create_directories(mail);
        std::filesystem::create_directories(home);
        if (root && (::chown(mail.c_str(), uid, gid) != 0 || ::chown(home.c_str(), uid, gid) != 0))
            throw std::runtime_error("chown failed");
        write_text(
            m_dir / "passwd", fmt::format("{}:{{PLAIN}}{}:{}:{}::{}::\n", USER, PASSWORD, uid, gid, home.string()));
        auto dir = m_dir.path().string();
        write_text(config_path(),
            fmt::format(R"(base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
protocols = imap
listen = 127.0.0.1, ::1
ssl = yes
ssl_cert = <{0}/server.pem
ssl_key = <{0}/server.key
disable_plaintext_auth = no
auth_failure_delay = 0
first_valid_uid = 1
default_internal_user = {1}
default_internal_group = {2}
default_login_user = {3}
mail_location = maildir:{0}/mail/%u
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {0}/passwd
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {0}/passwd
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = {4}
  }}
  inet_listener imaps {{
    port = {5}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
)",
                dir, self, root ? "root" : self, root ? "dovenull" : self, m_imap_port, m_imaps_port));
        // Dovecot writes its own log; what it says before reading the configuration goes to standard error.
        m_process.emplace(
            std::vector<std::string> { binary, "-F", "-c", config_path().string() }, false, m_dir / "dovecot.log");
        wait_for_ports(*m_process, { m_imap_port, m_imaps_port }, "dovecot", m_dir / "dovecot.log");
    }

    int imap_port() const { return m_imap_port; }
    int imaps_port() const { return m_imaps_port; }
    std::filesystem::path const& dir() const { return m_dir.path(); }
    std::filesystem::path config_path() const { return m_dir / "dovecot.conf"; }
    std::string log() const { return read_text(m_dir / "dovecot.log"); }

    // Appends one message to a folder (named as the user reads it; doveadm writes it in the server's form); the UIDs
    // count up from 1.
    void save(std::string const& message, std::string const& mailbox = "INBOX") const
    {
        auto file = m_dir / "message.eml";
        write_text(file, message);
        ::chmod(file.c_str(), 0644);
        if (run_shell(fmt::format("/usr/bin/doveadm -c {} save -u {} -m {} < {}", shell_quote(config_path().string()),
                USER, shell_quote(mailbox), shell_quote(file.string())))
            != 0)
            throw std::runtime_error("doveadm save failed");
    }

    void create_mailbox(std::string const& mailbox) const
    {
        if (run_shell(fmt::format("/usr/bin/doveadm -c {} mailbox create -u {} {}", shell_quote(config_path().string()),
                USER, shell_quote(mailbox)))
            != 0)
            throw std::runtime_error("doveadm mailbox create failed");
    }

    // The user's INBOX maildir.
    std::filesystem::path maildir() const { return m_dir / "mail" / USER; }

    // Drops messages straight into the maildir's "new" folder, as a delivery agent would: far faster than one
    // doveadm run per message. The server numbers them in order when it next looks. Answers the base names of the
    // files written (the server later moves them to "cur" with a flag suffix).
    std::vector<std::string> deliver(std::vector<std::string> const& messages)
    {
        std::vector<std::string> names;
        std::size_t first = 0;
        if (!std::filesystem::exists(maildir() / "new") && !messages.empty()) {
            // The first delivery through doveadm makes the maildir with the owner the server expects.
            save(messages.front());
            first = 1;
        }
        for (auto i = first; i < messages.size(); ++i) {
            auto name = fmt::format("1700000000.Q{}.quill", m_delivered++);
            auto temporary = maildir() / "tmp" / name;
            write_text(temporary, messages[i]);
            if (::chown(temporary.c_str(), m_mail_uid, m_mail_gid) != 0)
                throw std::runtime_error("chown failed");
            std::filesystem::rename(temporary, maildir() / "new" / name);
            names.push_back(name);
        }
        return names;
    }

    // Where a delivered file is now, in "new" or "cur".
    std::filesystem::path delivered_file(std::string const& name) const
    {
        for (auto const* folder : { "new", "cur" })
            for (auto const& entry : std::filesystem::directory_iterator(maildir() / folder))
                if (entry.path().filename().string().starts_with(name))
                    return entry.path();
        throw std::runtime_error("no delivered file " + name);
    }

    // Gives INBOX a new UIDVALIDITY; the messages keep their UIDs.
    void set_uid_validity(std::uint32_t value) const
    {
        if (run_shell(fmt::format("/usr/bin/doveadm -c {} mailbox update -u {} --uid-validity {} INBOX",
                shell_quote(config_path().string()), USER, value))
            != 0)
            throw std::runtime_error("doveadm mailbox update failed");
    }

    // The flags of one message as doveadm reports them ("\Seen \Recent").
    std::string flags(std::int64_t uid) const
    {
        auto output = m_dir / "flags.txt";
        run_shell(fmt::format("/usr/bin/doveadm -c {} fetch -u {} flags mailbox INBOX uid {} > {}",
            shell_quote(config_path().string()), USER, uid, shell_quote(output.string())));
        auto text = read_text(output);
        auto colon = text.find(':');
        return colon == std::string::npos ? text : std::string(trim_white_space(text.substr(colon + 1)));
    }

private:
    TempDir m_dir;
    unsigned m_mail_uid { 0 };
    unsigned m_mail_gid { 0 };
    unsigned m_delivered { 0 };
    int m_imap_port;
    int m_imaps_port;
    ScopedEnv m_cert_env;
    std::optional<ChildProcess> m_process;
};

} // namespace Quill::Testing
