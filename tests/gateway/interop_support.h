#pragma once

// Child processes for the interop suites: started with their output on a
// pipe, read line by line with a bound, always killed and reaped.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace gwtest {

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Kill(); }

    // Starts argv[0] (a path) with stdout on a pipe; stderr is kept, or goes
    // to the same pipe; stdin is kept, or a pipe that Send writes.
    bool Start(const std::vector<std::string>& argv, bool with_stderr = false, bool with_stdin = false)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        int in[2] = {-1, -1};
        if (with_stdin && ::pipe2(in, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        if (with_stdin)
            posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        if (with_stderr)
            posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
        if (with_stdin) {
            ::close(in[0]);
            in_ = in[1];
        }
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

    // Writes text to its stdin (started with_stdin).
    bool Send(const std::string& text) const
    {
        return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line of its output, or false after timeout or at its end.
    bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends sig and waits (bounded) for the exit; -1 when it had to be killed.
    int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5))
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, sig);
        const auto end = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        CloseOut();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits (bounded) for it to end by itself; its exit code, or -1.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end)
                return Stop(SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid_ <= 0)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Everything left on its output after it ended.
    std::string Rest()
    {
        std::string all = buf_, line;
        buf_.clear();
        while (ReadLine(&line, std::chrono::milliseconds(200)))
            all += line + "\n";
        return all + buf_;
    }

    void Kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        CloseOut();
    }

private:
    void CloseOut()
    {
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;
};

inline bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The first of the usual program folders that holds name, or "".
inline std::string FindProgram(const std::string& name)
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (Executable(dir + name))
            return dir + name;
    return "";
}

} // namespace gwtest
