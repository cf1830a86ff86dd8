#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Quill {

// How a child program is started: its arguments and environment, and what it gets as its standard streams.
struct SpawnOptions {
    std::string program;
    // argv[1] onwards (argv[0] is the program).
    std::vector<std::string> args {};
    // The whole environment, "NAME=value" each.
    std::vector<std::string> environment {};
    // Descriptors that become the child's standard input, output and error; -1 gives it the null device.
    int input { -1 };
    int output { -1 };
    int error { -1 };
    // Descriptors that become the child's descriptors 3, 4, … in this order, open across the exec. None of them may
    // be one of those numbers unless it is its own, so that placing one does not close another. Default: none.
    std::vector<int> inherited {};
    // Looks the program up on PATH when it names no folder.
    bool search_path { false };
    // Starts the child in a process group of its own, so the group can be killed with everything it started.
    bool own_process_group { false };
    // A signal the child gets when this process ends (PR_SET_PDEATHSIG), so that it does not outlive a killed or
    // crashed parent; a child whose parent is already gone when it asks does not start. 0 for none. The kernel ties
    // the signal to the thread that starts the child, so such children are started from one thread of ours that
    // lasts as long as the process, whichever thread asks.
    int parent_death_signal { 0 };
    // The parent-death signal reaches the child exactly once. The kernel sends it again each time this process's
    // ending passes the child on from one of its threads to another, so a child may get it as often as we have
    // threads; a program that counts the signal (ffmpeg gives up the file it is finishing at the second SIGINT)
    // needs this. The child then runs under a keeper: a single-threaded process of ours that the kernel kills when
    // we end, that passes SIGINT and SIGTERM on to the child and ends as the child ended, so its pid stands for the
    // child's. Only with a parent-death signal. Default: off.
    bool death_signal_once { false };
    // Ends the child's whole process group with it and with us. The child runs under a keeper of ours that leads a
    // process group of its own (the child and whatever it starts are in it): when this process ends in any way
    // (killed, crashed) or the child ends, the keeper kills the group, the child's own children included. The pid
    // answered is the keeper's, which is the group's id, so killing the group ends the keeper too. Should the
    // keeper be killed alone, the child gets `parent_death_signal` from it. Only with a parent-death signal.
    // Default: off.
    bool group_ends_with_parent { false };
};

// Starts the child with posix_spawn (no shell), or fork and exec when it needs a parent-death signal, with SIGPIPE
// back at its default and no signal blocked, so a parent that ignores SIGPIPE does not hand that on. Answers the
// child's pid, or the error number (of the exec too).
struct Spawned {
    pid_t pid { -1 };
    int error { 0 };
};
Spawned spawn_child(SpawnOptions const& options);

// Our own environment as "NAME=value" texts.
std::vector<std::string> current_environment();

} // namespace Quill
