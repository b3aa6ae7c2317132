#pragma once

// A TCP proxy between the gateway and the test's broker, on loopback: one
// thread polls every socket and forwards what comes. The test can cut it
// (both sides of every connection closed, new ones refused until restored),
// freeze it (nothing forwarded, nothing accepted, until thawed), or have it
// cut the connection right after the broker sent a packet of a given type
// (a PUBREC: the gateway has it, the broker never gets the PUBREL).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace north_test {

class Proxy {
public:
    // MQTT packet types (the high nibble of a packet's first byte).
    static constexpr int kPuback = 4;
    static constexpr int kPubrec = 5;

    explicit Proxy(int broker_port) : broker_port_(broker_port)
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof(a);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::listen(listen_fd_, 16) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        thread_ = std::thread([this] { Loop(); });
    }

    ~Proxy()
    {
        stop_ = true;
        Wake();
        thread_.join();
        for (Pair& p : pairs_)
            Close(p);
        ::close(listen_fd_);
        ::close(wake_fd_);
    }

    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    int Port() const { return port_; }

    // Closes both sides of every connection; new ones are closed at once
    // until Restore.
    void Cut()
    {
        down_ = true;
        cut_wanted_ = true;
        Wake();
    }
    void Restore()
    {
        down_ = false;
        Wake();
    }
    // Stops forwarding (and accepting) until Thaw: the connections stay open.
    void Freeze()
    {
        frozen_ = true;
        Wake();
    }
    void Thaw()
    {
        frozen_ = false;
        Wake();
    }
    // Once the broker sends a packet of this type, it goes to the gateway
    // and the connection is cut right after it (nothing more either way).
    void CutAfter(int packet_type)
    {
        cut_after_ = packet_type;
        Wake();
    }
    // Cuts made by CutAfter so far, and connections accepted.
    int CutsAfter() const { return cuts_after_; }
    int Accepted() const { return accepted_; }

private:
    struct Pair {
        int client = -1;
        int broker = -1;
        std::string from_broker; // an incomplete packet, kept until it is whole
    };

    static sockaddr_in Loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void Wake() const
    {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof(one));
    }

    static void Close(Pair& p)
    {
        if (p.client >= 0)
            ::close(p.client);
        if (p.broker >= 0)
            ::close(p.broker);
        p.client = p.broker = -1;
    }

    // Blocking writes with a bound: a peer that stops reading for 2 s is cut.
    static void Bound(int fd)
    {
        timeval t{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t));
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }

    static bool WriteAll(int fd, const char* data, size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void Accept()
    {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int c = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0)
            return;
        ++accepted_;
        if (down_) {
            ::close(c);
            return;
        }
        const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Loopback(broker_port_);
        if (::connect(b, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(b);
            ::close(c);
            return; // no broker: the gateway sees its connection closed
        }
        Bound(c);
        Bound(b);
        pairs_.push_back(Pair{c, b, {}});
    }

    // The length of the first whole packet of buf, 0 while incomplete.
    static size_t PacketLength(const std::string& buf)
    {
        size_t remaining = 0;
        for (size_t i = 1, shift = 0; i < buf.size() && i <= 4; ++i, shift += 7) {
            const auto byte = static_cast<unsigned char>(buf[i]);
            remaining |= static_cast<size_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return buf.size() >= 1 + i + remaining ? 1 + i + remaining : 0;
        }
        return 0;
    }

    // From the broker to the gateway packet by packet; false: cut now.
    bool FromBroker(Pair& p, const char* data, size_t n)
    {
        p.from_broker.append(data, n);
        for (size_t len; (len = PacketLength(p.from_broker)) > 0;) {
            const int type = static_cast<unsigned char>(p.from_broker[0]) >> 4;
            if (!WriteAll(p.client, p.from_broker.data(), len))
                return false;
            p.from_broker.erase(0, len);
            if (type == cut_after_) {
                cut_after_ = -1;
                ++cuts_after_;
                return false;
            }
        }
        return true;
    }

    // One side readable: forwards; false when the pair is to close.
    bool Forward(Pair& p, bool from_client)
    {
        char buf[65536];
        const ssize_t n = ::recv(from_client ? p.client : p.broker, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        if (from_client)
            return WriteAll(p.broker, buf, static_cast<size_t>(n));
        return FromBroker(p, buf, static_cast<size_t>(n));
    }

    void Loop()
    {
        while (!stop_) {
            if (cut_wanted_.exchange(false)) {
                for (Pair& p : pairs_)
                    Close(p);
                pairs_.clear();
            }
            std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}};
            const bool frozen = frozen_;
            if (!frozen) {
                fds.push_back({listen_fd_, POLLIN, 0});
                for (const Pair& p : pairs_) {
                    fds.push_back({p.client, POLLIN, 0});
                    fds.push_back({p.broker, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                uint64_t n = 0;
                (void)!::read(wake_fd_, &n, sizeof(n));
            }
            if (frozen)
                continue;
            for (size_t i = 0; i < pairs_.size(); ++i) {
                const short c = fds[2 + 2 * i].revents;
                const short b = fds[3 + 2 * i].revents;
                bool ok = true;
                if (c & (POLLIN | POLLERR | POLLHUP))
                    ok = Forward(pairs_[i], true);
                if (ok && (b & (POLLIN | POLLERR | POLLHUP)))
                    ok = Forward(pairs_[i], false);
                if (!ok)
                    Close(pairs_[i]);
            }
            std::vector<Pair> open;
            for (Pair& p : pairs_)
                if (p.client >= 0)
                    open.push_back(std::move(p));
            pairs_.swap(open);
            if (fds[1].revents & POLLIN)
                Accept();
        }
    }

    const int broker_port_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::vector<Pair> pairs_; // the thread's
    std::atomic<bool> stop_{false};
    std::atomic<bool> down_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<bool> cut_wanted_{false};
    std::atomic<int> cut_after_{-1};
    std::atomic<int> cuts_after_{0};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

} // namespace north_test
