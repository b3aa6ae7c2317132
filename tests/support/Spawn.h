#pragma once

// Child processes of the end-to-end suites. posix_spawnp, not fork: the
// test processes run threads (simulated sensors, brokers' readers), and the
// child of a fork in a threaded process may only make async-signal-safe
// calls; and a program named without a path (the cross build's emulator)
// is looked up on PATH.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace gwtest {

struct SpawnSpec {
    std::vector<std::string> argv; // argv[0] a path, or a name on PATH
    std::string out;               // file for standard output, "" keeps it
    std::string err;               // file for standard error, "" keeps it
    bool append = false;           // append to them rather than truncate
    std::string terminal;          // a pty's path for both, in a new session
    std::vector<std::string> env;  // "NAME=value" added to the environment
};

// The child's pid, or -1 when it could not be started.
inline pid_t SpawnProcess(const SpawnSpec& s)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    const int flags = O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
    if (!s.out.empty())
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, s.out.c_str(), flags, 0644);
    if (!s.err.empty())
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, s.err.c_str(), flags, 0644);
    if (!s.terminal.empty()) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, s.terminal.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : s.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An added entry replaces one of the same name.
    const auto replaced = [&s](const char* e) {
        for (const auto& mine : s.env) {
            const size_t eq = mine.find('=');
            if (std::strncmp(mine.c_str(), e, eq + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (!replaced(*e))
            envp.push_back(*e);
    for (const auto& e : s.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

} // namespace gwtest
