#include "gateway/north/MqttClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <mosquitto.h>

namespace gateway::north {

namespace {

// QoS 1 messages sent before their acknowledgements: a turn of a busy link
// carries tens of them, and their PUBACKs are read at the next turn.
constexpr int kMaxInflight = 1000;
// At QoS 2 a broker holds each message until its PUBREL; MQTT 3.1.1 cannot
// say how many it takes at once, and mosquitto, past its default of 20,
// drops some of them although it completes their handshakes. The library
// queues what goes beyond and sends it as completions come.
constexpr int kMaxInflightQos2 = 20;
constexpr const char* kOffline = "offline";

void lib_init()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Whether host:port accepts a TCP connection within the time-out: the
// library's own connect would otherwise wait for the kernel's time-out.
bool reachable(const std::string& host, int port, std::chrono::milliseconds timeout,
               std::string* reason)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        *reason = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return false;
    }
    bool ok = false;
    *reason = "no address";
    for (addrinfo* a = list; a && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                a->ai_protocol);
        if (fd < 0)
            continue;
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
                socklen_t len = sizeof(err);
                err = n <= 0 ? ETIMEDOUT : 0;
                if (n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        ::close(fd);
        ok = err == 0;
        if (!ok)
            *reason = std::strerror(err);
    }
    ::freeaddrinfo(list);
    return ok;
}

} // namespace

MqttClient::MqttClient() { lib_init(); }

MqttClient::~MqttClient()
{
    if (mosq_)
        mosquitto_destroy(mosq_);
    std::fill(password_.begin(), password_.end(), '\0');
}

bool MqttClient::Init(const MqttConfig& config, const std::string& client_id,
                      const std::string& password, const std::string& will_topic,
                      Callbacks callbacks, std::string* error)
{
    cb_ = std::move(callbacks);
    config_ = config;
    client_id_ = client_id;
    password_ = password;
    will_topic_ = will_topic;
    host_ = config.host;
    port_ = config.Port();
    keepalive_s_ = config.keepalive_s;
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    if (!mosq_) {
        *error = std::string("cannot make the MQTT client: ") + std::strerror(errno);
        return false;
    }
    return Setup(error);
}

// Every setting of the library's client: again for each session, which
// starts from a fresh client.
bool MqttClient::Setup(std::string* error)
{
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_, config_.qos == 2 ? kMaxInflightQos2 : kMaxInflight);
    mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
    mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
    mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);
    int rc = mosquitto_will_set(mosq_, will_topic_.c_str(), static_cast<int>(std::strlen(kOffline)),
                                kOffline, config_.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                       config_.password_file.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("MQTT client: ") + mosquitto_strerror(rc);
        return false;
    }
    if (config_.tls.on) {
        const MqttTls& t = config_.tls;
        rc = mosquitto_tls_set(mosq_, t.ca_file.c_str(), nullptr,
                               t.cert_file.empty() ? nullptr : t.cert_file.c_str(),
                               t.key_file.empty() ? nullptr : t.key_file.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(mosq_, t.verify ? 1 : 0, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(mosq_, !t.verify);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("MQTT TLS settings: ") + mosquitto_strerror(rc) +
                     (rc == MOSQ_ERR_INVAL ? " (check ca_file, cert_file and key_file)" : "");
            return false;
        }
    }
    return true;
}

std::string MqttClient::Reason(int rc) const
{
    std::string r = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_ERRNO) && !last_error_.empty())
        r += " (" + last_error_ + ")";
    return r;
}

bool MqttClient::Connect(std::chrono::milliseconds connect_timeout, std::string* reason)
{
    last_error_.clear();
    if (!reachable(host_, port_, connect_timeout, reason))
        return false;
    // A clean session: the broker keeps nothing of the last one, so neither
    // does the client. Its messages still in flight would otherwise go again
    // by themselves (a PUBREL the new broker session answers with PUBCOMP
    // for a message it never had); the caller sends them again instead.
    if (used_) {
        if (mosquitto_reinitialise(mosq_, client_id_.c_str(), true, this) != MOSQ_ERR_SUCCESS) {
            *reason = "cannot reset the MQTT client";
            return false;
        }
        if (!Setup(reason))
            return false;
    }
    used_ = true;
    const int rc = mosquitto_connect(mosq_, host_.c_str(), port_, keepalive_s_);
    if (rc != MOSQ_ERR_SUCCESS) {
        *reason = Reason(rc);
        return false;
    }
    socket_ = true;
    return true;
}

void MqttClient::Poll(std::chrono::milliseconds timeout)
{
    if (!socket_)
        return;
    const int rc = mosquitto_loop(mosq_, static_cast<int>(timeout.count()), 1);
    if (rc != MOSQ_ERR_SUCCESS)
        LoopFailed(rc);
}

int MqttClient::Fd() const { return socket_ ? mosquitto_socket(mosq_) : -1; }

bool MqttClient::WantsWrite() const { return socket_ && mosquitto_want_write(mosq_); }

void MqttClient::Serve(short revents)
{
    if (!socket_)
        return;
    int rc = MOSQ_ERR_SUCCESS;
    // An error or a hang-up shows in the read.
    if (revents & (POLLIN | POLLERR | POLLHUP))
        rc = mosquitto_loop_read(mosq_, 1);
    // A socket closed by the read makes these fail: LoopFailed knows it then.
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT))
        rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS)
        LoopFailed(rc);
}

void MqttClient::Cork(bool on) const
{
    const int fd = Fd();
    const int flag = on ? 1 : 0;
    // Best effort: without it every message is a segment of its own.
    if (fd >= 0)
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &flag, sizeof(flag));
}

void MqttClient::LoopFailed(int rc)
{
    // The library closed the socket; unless its disconnect callback told
    // the loss already, tell it here.
    if (!socket_)
        return;
    socket_ = false;
    if (cb_.on_lost && !closing_)
        cb_.on_lost(Reason(rc));
}

int MqttClient::Publish(const std::string& topic, const std::string& payload, int qos,
                        bool retain, bool* written, std::string* reason)
{
    int mid = 0;
    // A QoS 0 message the library writes at once is reported done inside
    // mosquitto_publish, before its id is known here: held until then.
    publishing_ = true;
    written_.clear();
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    publishing_ = false;
    *written = false;
    std::vector<int> done;
    done.swap(written_);
    for (int id : done) {
        if (rc == MOSQ_ERR_SUCCESS && id == mid)
            *written = true;
        else if (cb_.on_acked)
            cb_.on_acked(id); // earlier messages, written with this one
    }
    done.clear();
    written_.swap(done); // its room kept for the next call
    if (rc != MOSQ_ERR_SUCCESS) {
        if (reason)
            *reason = Reason(rc);
        return -1;
    }
    return mid;
}

bool MqttClient::Subscribe(const std::string& filter, int qos, std::string* reason)
{
    const int rc = mosquitto_subscribe(mosq_, nullptr, filter.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS && reason)
        *reason = Reason(rc);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::Disconnect()
{
    if (!socket_)
        return;
    closing_ = true;
    mosquitto_disconnect(mosq_);
    // The loop writes the DISCONNECT and closes the socket.
    for (int i = 0; i < 10 && socket_; ++i)
        Poll(std::chrono::milliseconds(20));
    socket_ = false;
    closing_ = false;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc)
{
    auto* c = static_cast<MqttClient*>(self);
    if (c->cb_.on_connack)
        c->cb_.on_connack(rc, rc == 0 ? "" : mosquitto_connack_string(rc));
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc)
{
    auto* c = static_cast<MqttClient*>(self);
    if (!c->socket_)
        return;
    c->socket_ = false;
    if (c->cb_.on_lost && !c->closing_)
        c->cb_.on_lost(rc == 0 ? "disconnected" : c->Reason(rc));
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid)
{
    auto* c = static_cast<MqttClient*>(self);
    if (c->publishing_)
        c->written_.push_back(mid);
    else if (c->cb_.on_acked)
        c->cb_.on_acked(mid);
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* msg)
{
    auto* c = static_cast<MqttClient*>(self);
    // The payload is not copied here: the receiver looks at its size first.
    if (c->cb_.on_message && msg && msg->topic && msg->payloadlen >= 0)
        c->cb_.on_message(msg->topic,
                          std::string_view(static_cast<const char*>(msg->payload),
                                           static_cast<size_t>(msg->payloadlen)),
                          msg->retain);
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text)
{
    // Errors only (TLS details); the library never logs the password.
    if ((level & MOSQ_LOG_ERR) && text)
        static_cast<MqttClient*>(self)->last_error_ = text;
}

} // namespace gateway::north
