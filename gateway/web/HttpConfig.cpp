/*
 * Checks and takes apart the endpoint's settings: the listen address, whether a host is a loopback
 * one, and the token file. The functions share no state; those that can fail write their results
 * only on success and otherwise just the error text.
 */
#include "gateway/web/HttpConfig.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace gateway::web {

bool SplitListen(const std::string& listen, std::string* host, int* port, std::string* error)
{
    // The last colon parts the port, so "[::1]:8080" gives "[::1]" and "8080".
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
        *error = "must be \"host:port\", e.g. \"127.0.0.1:8080\"";
        return false;
    }
    std::string h = listen.substr(0, colon);
    if (h.front() == '[') {
        // Fewer than three characters means "[]", with no address inside.
        if (h.back() != ']' || h.size() < 3) {
            *error = "an IPv6 address goes in brackets, e.g. \"[::1]:8080\"";
            return false;
        }
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        *error = "an IPv6 address goes in brackets, e.g. \"[::1]:8080\"";
        return false;
    }
    const std::string digits = listen.substr(colon + 1);
    // The digit checks come first because std::stoi would throw on other text or on a number too
    // large for int; the port is known to be non-empty here.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(digits) > 65535) {
        *error = "the port must be a number from 0 (any free port) to 65535";
        return false;
    }
    unsigned char addr[16];
    if (h != "localhost" && ::inet_pton(AF_INET, h.c_str(), addr) != 1 &&
        ::inet_pton(AF_INET6, h.c_str(), addr) != 1) {
        *error = "\"" + h + "\" is no IP address (or \"localhost\")";
        return false;
    }
    *host = h;
    *port = std::stoi(digits);
    return true;
}

bool IsLoopbackHost(const std::string& host)
{
    if (host == "localhost" || host == "::1")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // ::ffff:127.x.y.z, an IPv4 loopback written as IPv6.
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(v6.s6_addr, mapped, sizeof(mapped)) == 0 && v6.s6_addr[12] == 127;
    }
    return false;
}

bool ReadToken(const std::string& path, std::string* token, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::getline(in, line);
    // getline strips only the "\n", so a file with "\r\n" line ends would leave a "\r" in the
    // token.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        *error = "the token file " + path + " has no token on its first line";
        return false;
    }
    *token = line;
    return true;
}

} // namespace gateway::web
