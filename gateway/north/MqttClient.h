#pragma once

// A libmosquitto client driven by the caller's own loop: it never starts a
// thread, and one thread makes every call, callbacks included (they run
// inside Connect and Poll).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config/MqttConfig.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway::north {

class MqttClient {
public:
    struct Callbacks {
        std::function<void(int rc, const std::string& reason)> on_connack; // rc 0: accepted
        std::function<void(const std::string& reason)> on_lost;           // the socket closed
        // Done: PUBACK (QoS 1), PUBCOMP (QoS 2), written to the socket (QoS 0).
        std::function<void(int mid)> on_acked;
        // retained: a message the broker kept, sent because of the subscription.
        std::function<void(const std::string& topic, std::string_view payload, bool retained)> on_message;
    };

    MqttClient();
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Sets up identity, login, TLS and the last will; false with a message.
    bool Init(const MqttConfig& config, const std::string& client_id, const std::string& password,
              const std::string& will_topic, Callbacks callbacks, std::string* error);
    // Connects the socket (a broker that does not answer within
    // connect_timeout is given up) and sends CONNECT; the CONNACK arrives in
    // Poll. False with the reason when it failed at once. Each connection is
    // a session of its own: nothing of an earlier one is sent again, and its
    // messages are never reported done.
    bool Connect(std::chrono::milliseconds connect_timeout, std::string* reason);
    // One turn of I/O: waits up to timeout for the socket.
    void Poll(std::chrono::milliseconds timeout);
    // For the caller's own poll(2): the socket (-1 without one), whether the
    // library has bytes to write (then wait for POLLOUT too), and the I/O for
    // what poll reported, with the keep-alive check.
    int Fd() const;
    bool WantsWrite() const;
    void Serve(short revents);
    // Holds small writes back while corked, so that a batch of messages
    // leaves in as few segments as the socket allows; uncorking sends them.
    void Cork(bool on) const;
    // Queues a message; the message id, or -1 with a reason. written: the
    // library wrote it at once (QoS 0), which on_acked does not tell.
    int Publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                bool* written, std::string* reason);
    bool Subscribe(const std::string& filter, int qos, std::string* reason);
    // Sends DISCONNECT and closes the socket (no last will).
    void Disconnect();
    // A connection is open or being made.
    bool Socket() const { return socket_; }

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
    static void OnLog(mosquitto*, void* self, int level, const char* text);
    bool Setup(std::string* error);
    std::string Reason(int rc) const;
    void LoopFailed(int rc);

    mosquitto* mosq_ = nullptr;
    Callbacks cb_;
    MqttConfig config_;
    std::string client_id_;
    std::string password_;
    std::string will_topic_;
    bool used_ = false;       // a connection was made: the next one resets the client
    bool publishing_ = false; // inside mosquitto_publish
    std::vector<int> written_; // messages reported done meanwhile
    std::string host_;
    int port_ = 0;
    int keepalive_s_ = 0;
    bool socket_ = false;   // a connection is open or being made
    bool closing_ = false;  // Disconnect asked for: not a loss
    std::string last_error_; // the library's last error line (TLS details)
};

} // namespace gateway::north
