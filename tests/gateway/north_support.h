#pragma once

// Fixtures of the broker-link suites: a real mosquitto broker on a free port
// in the test's folder (its own configuration, stopped by its process id),
// mosquitto_sub subscribers writing what they get to a file, a throw-away CA
// made with openssl, and a password file made with mosquitto_passwd.

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "support/Spawn.h"

namespace north_test {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(std::move(l));
    return out;
}

inline Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errs))
        return Json::Value();
    return v;
}

// Events of a JSON-lines file, of one kind ("" for all).
inline std::vector<Json::Value> FileEvents(const std::string& path, const std::string& kind)
{
    std::vector<Json::Value> out;
    for (const auto& l : Lines(ReadFile(path))) {
        Json::Value v = ParseJson(l);
        if (v.isObject() && (kind.empty() || v["event"].asString() == kind))
            out.push_back(v);
    }
    return out;
}

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts argv (found on PATH) with stdout and stderr appended to the files;
// returns the pid, -1 when it could not start. posix_spawn, not fork: a
// forked copy of a test process with threads has hung under ASan.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& out,
                   const std::string& err)
{
    gwtest::SpawnSpec s;
    s.argv = argv;
    s.out = out;
    s.err = err;
    s.append = true;
    return gwtest::SpawnProcess(s);
}

// Sends sig and reaps; the exit status, or -1 after a signal.
inline int StopProcess(pid_t& pid, int sig)
{
    if (pid <= 0)
        return -1;
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool Running(pid_t pid)
{
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0;
}

inline int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

inline bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Runs a tool to its end, its output to tools.log; its exit status.
inline int Tool(const std::vector<std::string>& argv)
{
    pid_t pid = Spawn(argv, "tools.log", "tools.log");
    int st = 0;
    if (pid <= 0 || ::waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Publishes payload (any bytes, read from a file) at QoS 1 with mosquitto_pub;
// its exit status.
inline int PublishPayload(int port, const std::string& topic, const std::string& payload,
                          bool retain = false)
{
    {
        std::ofstream("payload.bin", std::ios::binary | std::ios::trunc) << payload;
    }
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                     "-q", "1", "-t", topic, "-f", "payload.bin"};
    if (retain)
        argv.push_back("-r");
    return Tool(argv);
}

// A mosquitto broker of the test, in folder dir with persistence there.
class Broker {
public:
    explicit Broker(std::string dir = ".") : dir_(std::move(dir)), port_(FreePort()) {}
    ~Broker() { Stop(); }

    // extra: more lines of the broker's configuration (TLS, passwords).
    void Start(const std::string& extra = "allow_anonymous true\n")
    {
        if (conf_.empty()) {
            conf_ = dir_ + "/mosquitto.conf";
            std::ofstream c(conf_);
            // Started as root the broker would switch to its own user, who
            // cannot read the test's folder.
            passwd pw{};
            passwd* me = nullptr;
            char buf[1024];
            const bool named = ::getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &me) == 0 && me;
            c << "user " << (named ? me->pw_name : "root") << "\n"
              << "listener " << port_ << " 127.0.0.1\n"
              << "persistence true\npersistence_location " << dir_ << "/\n"
              << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
              << extra;
        }
        pid_ = Spawn({"mosquitto", "-c", conf_}, dir_ + "/broker.out", dir_ + "/broker.log");
        ASSERT_TRUE(WaitUntil([this] { return Accepts(port_) || !Running(pid_); })) << "broker";
        ASSERT_TRUE(Running(pid_)) << ReadFile(dir_ + "/broker.log");
    }

    // A clean stop: the broker saves its sessions and queued messages.
    void Stop() { StopProcess(pid_, SIGTERM); }
    int Port() const { return port_; }

private:
    std::string dir_;
    int port_;
    std::string conf_;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    int qos = -1;
    bool retained = false;
    std::string payload;
};

// mosquitto_sub on topic filters; every message a line in its file.
class Subscriber {
public:
    // id non-empty: a persistent session (clean session off) under that id.
    Subscriber(int port, std::vector<std::string> filters, std::string file, std::string id = "",
               std::vector<std::string> more = {})
        : port_(port), filters_(std::move(filters)), file_(std::move(file)), id_(std::move(id)),
          more_(std::move(more))
    {
    }
    ~Subscriber() { Stop(); }

    void Start()
    {
        std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                         std::to_string(port_), "-q", "1", "-F", "%t\t%q\t%r\t%p"};
        if (!id_.empty())
            argv.insert(argv.end(), {"-c", "-i", id_});
        for (const auto& f : filters_)
            argv.insert(argv.end(), {"-t", f});
        argv.insert(argv.end(), more_.begin(), more_.end());
        pid_ = Spawn(argv, file_, file_ + ".err");
    }
    // Started again when it ended (e.g. its broker went away).
    void KeepRunning()
    {
        if (!Running(pid_)) {
            pid_ = -1;
            Start();
        }
    }
    void Stop() { StopProcess(pid_, SIGTERM); }

    std::vector<Message> Messages() const
    {
        std::vector<Message> out;
        for (const auto& l : Lines(ReadFile(file_))) {
            Message m;
            std::istringstream in(l);
            std::string qos, retained;
            if (!std::getline(in, m.topic, '\t') || !std::getline(in, qos, '\t') ||
                !std::getline(in, retained, '\t'))
                continue;
            std::getline(in, m.payload);
            m.qos = static_cast<int>(std::strtol(qos.c_str(), nullptr, 10));
            m.retained = retained == "1";
            out.push_back(m);
        }
        return out;
    }

    std::vector<Message> On(const std::string& topic) const
    {
        std::vector<Message> out;
        for (const auto& m : Messages())
            if (m.topic == topic)
                out.push_back(m);
        return out;
    }

    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return WaitUntil([&] { return done(Messages()); }, timeout);
    }

private:
    int port_;
    std::vector<std::string> filters_;
    std::string file_;
    std::string id_;
    std::vector<std::string> more_;
    pid_t pid_ = -1;
};

// A CA and a server certificate for 127.0.0.1 signed by it, in dir/<name>-*.
inline void MakeCa(const std::string& name)
{
    const std::string ca = name + "-ca";
    ASSERT_EQ(Tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + ca, "-keyout", ca + ".key", "-out", ca + ".crt"}),
              0);
    const std::string srv = name + "-server";
    std::ofstream("san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    ASSERT_EQ(Tool({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", srv + ".key", "-out", srv + ".csr"}),
              0);
    ASSERT_EQ(Tool({"openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".crt", "-CAkey",
                    ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out",
                    srv + ".crt"}),
              0);
}

} // namespace north_test
