#include "common/Spawn.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace Quill {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

void attach(posix_spawn_file_actions_t& actions, int fd, int target, int flags)
{
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
}

} // namespace

Spawned spawn_child(SpawnOptions const& options)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    attach(actions, options.input, STDIN_FILENO, O_RDONLY);
    attach(actions, options.output, STDOUT_FILENO, O_WRONLY);
    attach(actions, options.error, STDERR_FILENO, O_WRONLY);
    int target = STDERR_FILENO;
    for (int fd : options.inherited)
        posix_spawn_file_actions_adddup2(&actions, fd, ++target);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals stay ignored across exec: give the child back its own SIGPIPE and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argv_texts { options.program };
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    auto env_texts = options.environment;
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    Spawned spawned;
    auto* spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
    spawned.error = spawn(&spawned.pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned.error != 0)
        spawned.pid = -1;
    return spawned;
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

} // namespace Quill
