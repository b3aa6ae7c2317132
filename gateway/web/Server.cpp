/*
 * Serves the status page, the JSON API, the metrics and the live event stream over HTTP or HTTPS
 * from one thread of its own. Listen checks the settings and binds; each accepted socket becomes a
 * Session, which reads a request, answers through Handle and Route, and reads the next one or
 * closes. A request for the event stream turns its session into a stream client instead: the
 * board's feed wakes a timer, and DrainFeed sends every live client the same batch. Counters,
 * stream list and cached figures need no lock, because after Start their handlers run on that
 * thread alone.
 */
#include "gateway/web/Server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <json/writer.h>

#include "gateway/ThreadName.h"
#include "gateway/web/Metrics.h"
#include "gateway/web/Page.h"

namespace gateway::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Together with kReadChunk this sizes a session's buffer: 8192 + 4096 = 12288 bytes. OnHeader
// answers a full buffer the same way as a header over this limit.
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxTargetBytes = 2048;
// No route uses a request body. A small one is still read, so that the next request on a kept
// connection starts at the right byte.
constexpr uint64_t kMaxBodyBytes = 1024;
constexpr size_t kReadChunk = 4096;
constexpr size_t kDrainChunk = 512;
// Refused connections answered at once, beyond the served ones; past them
// a connection is closed unanswered.
constexpr int kRefusedPerServed = 8;
// A worker runs posted work between transactions: one busy with devices that
// time out may take a few seconds and still be well.
constexpr auto kLivenessWait = std::chrono::seconds(5);
constexpr auto kLivenessStep = std::chrono::milliseconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kLinger = std::chrono::seconds(1); // reading what a refused client still sends
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
constexpr size_t kStreamQueueMax = 64; // a client's unwritten batches (some seconds); past it, it is dropped
// The backlog figures are read again at most this often, however many scrapes and status requests
// ask for them.
constexpr auto kBacklogRefresh = std::chrono::seconds(1);
// Events go to the stream clients in batches at most this often: one write
// per client per batch, however busy the lines. Twice a second is live
// enough for a person, and the batches are most of the server's work.
constexpr auto kStreamBatch = std::chrono::milliseconds(500);
constexpr const char* kStreamRetryMs = "2000";
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kApiSecurityPolicy = "default-src 'none'; frame-ancestors 'none'";
// The page's files change only with the binary: a browser asks again each
// time and gets 304 while the entity tag holds.
constexpr const char* kPageCache = "no-cache";

// An answer before it is put on the wire. The handlers only fill it in; Respond adds the common
// headers, the length and the keep-alive choice. With close set, the connection ends after the
// answer even if the client asked to keep it.
struct Reply {
    http::status status = http::status::ok;
    std::string content_type = kJson;
    std::string body;
    // cppcheck-suppress unusedStructMember ; Respond sets each one
    std::vector<std::pair<http::field, std::string>> headers;
    // Held as a bare pointer, so it must point at text that outlives the reply, as the two policy
    // constants do.
    const char* security_policy = kApiSecurityPolicy;
    bool close = false;
};

Reply text_reply(http::status status, std::string line, bool close = false)
{
    Reply r;
    r.status = status;
    r.content_type = kText;
    r.body = std::move(line) + "\n";
    r.close = close;
    return r;
}

// JSON on a single line. The event stream depends on that: an event ends at a blank line and each
// of its lines needs its own "data: ", so an indented text would break the events DrainFeed
// builds. Line feeds inside strings come out escaped.
std::string compact(const Json::Value& v)
{
    // Building a writer costs more than using one, so each thread keeps its own; none is ever
    // shared between threads.
    static thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        b["precision"] = 15; // 74.9 stays 74.9
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

Reply json_reply(const Json::Value& v, http::status status = http::status::ok)
{
    Reply r;
    r.status = status;
    r.body = compact(v) + "\n";
    return r;
}

// The API's errors have one shape, {"error":"..."}, so a client can read the reason from the same
// key whatever the status.
Reply json_error(http::status status, const std::string& what)
{
    Json::Value e(Json::objectValue);
    e["error"] = what;
    return json_reply(e, status);
}

// Equal texts in a time that depends only on the expected one's length.
bool same_token(const std::string& expected, const std::string& given)
{
    // For a wrong length the expected text is compared with itself: with 32 bytes expected and 5
    // given, 32 bytes are still compared and never read past the 5. That comparison comes out
    // equal, so the size check in the return is what refuses it.
    const std::string& other = given.size() == expected.size() ? given : expected;
    const bool equal = CRYPTO_memcmp(expected.data(), other.data(), expected.size()) == 0;
    return equal && given.size() == expected.size();
}

// A template because Respond has a string body and StartStream an empty one. Call it before
// setting an answer's own headers: set replaces a field, which is how a page file's "no-cache"
// takes the place of "no-store" here.
template <class Fields>
void security_headers(Fields& h, bool tls, const char* policy = kApiSecurityPolicy)
{
    h.set(http::field::server, "fentra-gateway");
    h.set(http::field::cache_control, "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Content-Security-Policy", policy);
    h.set("Referrer-Policy", "no-referrer");
    h.set("Cross-Origin-Resource-Policy", "same-origin");
    if (tls)
        h.set(http::field::strict_transport_security, "max-age=31536000");
}

// A page file: 304 when the browser holds this version, gzip when it takes it.
Reply page_reply(const PageAsset& a, const std::string& if_none_match, const std::string& accept_encoding)
{
    Reply r;
    r.content_type = a.content_type;
    r.security_policy = kPageSecurityPolicy;
    // Respond applies these after the common headers, so this one wins over "no-store"; without it
    // the browser would keep no copy to ask about and the entity tag would be of no use.
    r.headers.emplace_back(http::field::cache_control, kPageCache);
    r.headers.emplace_back(http::field::etag, a.etag);
    r.headers.emplace_back(http::field::vary, "Accept-Encoding");
    // A substring search, since the header may list several tags or put W/ before one. The tag
    // includes its quotes, so a part of a longer tag does not match.
    if (if_none_match.find(a.etag) != std::string::npos) {
        r.status = http::status::not_modified;
        return r;
    }
    if (accept_encoding.find("gzip") != std::string::npos) {
        r.body.assign(a.gzip, a.gzip_size);
        r.headers.emplace_back(http::field::content_encoding, "gzip");
    } else {
        r.body.assign(a.body, a.size);
    }
    return r;
}

// A client of /api/events, whatever its stream.
class StreamClient {
public:
    virtual ~StreamClient() = default;
    virtual void Send(const std::shared_ptr<const std::string>& message) = 0;
};

} // namespace

// All the server's state. Members are destroyed in reverse order: the thread object first, which
// must be joined by then, next the timers and acceptor that refer to io, then io with the sessions
// its handlers hold, and only then what those sessions refer to.
struct Server::Impl {
    Impl(HttpConfig c, StatusBoard& b, StatusSource& s, ServerInfo i)
        : config(std::move(c)), board(b), source(s), info(std::move(i)), metrics(b),
          history(info.history_file)
    {
    }

    bool Listen(std::string* error);
    void Accept();
    void OnAccept(const beast::error_code& ec, tcp::socket socket);
    Reply Route(const std::string& path, const std::string& query);
    Reply Ready() const;
    Reply History(uint32_t data_id, long index, const std::string& query);
    ServerFigures Figures();
    void AddStream(const std::shared_ptr<StreamClient>& client);
    void ScheduleDrain();
    void DrainFeed();

    // What the sessions use: destroyed after io_, whose pending handlers
    // still hold sessions when it goes.
    HttpConfig config;
    StatusBoard& board;
    StatusSource& source;
    ServerInfo info;
    std::string token;  // empty: none asked for
    // Null means plain HTTP. OnAccept picks the session type by it.
    std::unique_ptr<ssl::context> tls;
    MetricsRenderer metrics;
    std::string metrics_text; // reused by each scrape
    HistoryReader history;
    // The last backlog reading, kept between calls of Figures; backlog_at says when it was taken,
    // and -1 stands for not known.
    long long backlog_rows = -1;
    int64_t oldest_undelivered_ms = 0;
    Clock::time_point backlog_at{};
    int connections = 0; // served, on the server's thread
    int refusing = 0;    // answered 503
    // Weak, so the list keeps no client alive: a session lives by its own pending handlers.
    // Entries that have expired stay until the next DrainFeed removes them.
    std::vector<std::weak_ptr<StreamClient>> streams;
    uint64_t stream_drops = 0;
    // True while drain_timer is waiting. It makes many notices from the feed end in one batch.
    bool drain_armed = false;
    std::string address;
    // Atomic because Port() may be called from another thread than the one that ran Listen.
    std::atomic<int> port{0};

    // The hint 1 tells Asio that a single thread runs this context. The sessions rely on it too:
    // they use neither strands nor locks.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer accept_retry{io};
    net::steady_timer drain_timer{io};
    std::thread thread;
};

namespace {

// One connection, plain or TLS. Nobody owns it but its pending handlers, each holding a shared_ptr
// to it: when a handler returns without starting another operation, the last reference goes, the
// socket closes and the destructor gives back its place in the count. That is why many error paths
// simply return.
template <class Stream>
class Session : public StreamClient, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    Session(Server::Impl& srv, Stream&& stream, bool refuse)
        : srv_(srv), stream_(std::move(stream)), buffer_(kMaxHeaderBytes + kReadChunk), refuse_(refuse),
          timer_(stream_.get_executor())
    {
        (refuse_ ? srv_.refusing : srv_.connections) += 1;
    }
    // Must mirror the constructor, so refuse_ may not change in between. The place is given back
    // when the session goes, so a connection that is still lingering counts as well.
    ~Session() override { (refuse_ ? srv_.refusing : srv_.connections) -= 1; }

    // Apart from the constructor because shared_from_this works only once a shared_ptr owns the
    // object.
    void Run()
    {
        if constexpr (kTls) {
            // A client that connects and never finishes its handshake is cut off after the request
            // timeout. A refused one goes through the handshake too, as no answer can be sent
            // before it; Handle then refuses its request.
            Lowest().expires_after(std::chrono::seconds(srv_.config.request_timeout_s));
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](const beast::error_code& ec) {
                                        if (!ec)
                                            self->ReadRequest();
                                    });
        } else if (refuse_) {
            Refuse(); // at once: a refused client costs no header buffer
        } else {
            ReadRequest();
        }
    }

    // Queues a message for this client, and writes it at once if no write is running. Only one may
    // run at a time, as two async_write calls on one stream would mix their bytes; later messages
    // wait in outbox_ and go out in order.
    void Send(const std::shared_ptr<const std::string>& message) override
    {
        if (dead_)
            return;
        // The limit bounds the memory a slow client can hold. At 64 waiting messages the next one
        // is not queued: the client is counted as dropped and its connection closed.
        if (outbox_.size() >= kStreamQueueMax) {
            ++srv_.stream_drops; // it does not keep up: dropped, polling goes on
            Kill();
            return;
        }
        outbox_.push_back(message);
        if (!writing_)
            WriteNext();
    }

private:
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

    // Waits for the next request's first byte (idle), then for its header.
    void ReadRequest()
    {
        // A client may send its next request before the last answer is out. Those bytes are
        // already here, so waiting on the socket first could stall until the idle timeout.
        if (buffer_.size() > 0) {
            ReadHeader();
            return;
        }
        Lowest().expires_after(std::chrono::seconds(srv_.config.idle_timeout_s));
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = this->shared_from_this()](const beast::error_code& ec, size_t n) {
                                    if (ec)
                                        return;
                                    self->buffer_.commit(n);
                                    self->ReadHeader();
                                });
    }

    void ReadHeader()
    {
        // A parser serves one message only, so each request gets a fresh one, with its limits set
        // again.
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxBodyBytes);
        // This deadline also covers the body read in OnHeader, which sets no new one: header and
        // body together must arrive within request_timeout_s.
        Lowest().expires_after(std::chrono::seconds(srv_.config.request_timeout_s));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                                    self->OnHeader(ec);
                                });
    }

    // 414 while the request line is not through (the parser takes the
    // header line by line), else 431.
    Reply TooLarge() const
    {
        if (parser_->get().target().empty())
            return text_reply(http::status::uri_too_long, "request target too long", true);
        return text_reply(http::status::request_header_fields_too_large, "request header too large", true);
    }

    // Turns the result of reading a header into an answer, a silent end or a call of Handle. The
    // refusals here all close the connection, since the rest of the request may be unread and
    // would be taken for the next one.
    void OnHeader(const beast::error_code& ec)
    {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            Respond(TooLarge(), false);
            return;
        }
        if (ec == http::error::body_limit) { // its Content-Length says so
            Respond(text_reply(http::status::payload_too_large, "request body too large", true), false);
            return;
        }
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset)
            return; // cut off, or gone
        // What is left after the cases above is mostly text that is not HTTP. The parser may have
        // stopped anywhere, so the answer ignores the method and closes.
        if (ec) {
            Respond(text_reply(http::status::bad_request, "malformed request", true), false);
            return;
        }
        const auto& req = parser_->get();
        head_ = req.method() == http::verb::head;
        if (req.method() != http::verb::get && !head_) {
            Reply r = text_reply(http::status::method_not_allowed, "only GET and HEAD", true);
            r.headers.emplace_back(http::field::allow, "GET, HEAD");
            Respond(std::move(r), false);
            return;
        }
        if (req.target().size() > kMaxTargetBytes) {
            Respond(text_reply(http::status::uri_too_long, "request target too long", true), head_);
            return;
        }
        // A chunked body does not state its length beforehand, so it is refused whatever its size.
        // No Content-Length counts as 0: a plain GET passes.
        if (parser_->chunked() || parser_->content_length().value_or(0) > kMaxBodyBytes) {
            Respond(text_reply(http::status::payload_too_large, "request body too large", true), head_);
            return;
        }
        // Without a body the request is complete with its header, and there is nothing more to
        // wait for.
        if (parser_->is_done()) {
            Handle();
            return;
        }
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](const beast::error_code& e, size_t) {
                             if (e == http::error::body_limit)
                                 self->Respond(text_reply(http::status::payload_too_large,
                                                          "request body too large", true),
                                               self->head_);
                             else if (!e)
                                 self->Handle();
                         });
    }

    // True when no token is set or the request carries the right one. The scheme may be in any
    // case: "Bearer abc" has 10 characters, the first 7 match "bearer ", and "abc" goes to
    // same_token. A value of 7 characters or fewer has no token and fails.
    bool Authorized() const
    {
        if (srv_.token.empty())
            return true;
        const auto& req = parser_->get();
        const auto it = req.find(http::field::authorization);
        if (it == req.end())
            return false;
        const std::string value(it->value());
        constexpr char kScheme[] = "bearer ";
        constexpr size_t n = sizeof(kScheme) - 1;
        if (value.size() <= n || !beast::iequals(value.substr(0, n), kScheme))
            return false;
        return same_token(srv_.token, value.substr(n));
    }

    // The client's 503, with a hint to come back after a second. Run calls it before anything is
    // read, so Respond must cope with having no parser.
    void Refuse()
    {
        Reply r = text_reply(http::status::service_unavailable, "too many connections", true);
        r.headers.emplace_back(http::field::retry_after, "1");
        Respond(std::move(r), head_);
    }

    // Answers a complete request. The order matters: refused connections first, then the page
    // files, then the token check, so that everything below it, health and metrics included, needs
    // the token when one is set.
    void Handle()
    {
        if (refuse_) {
            Refuse();
            return;
        }
        const std::string target(parser_->get().target());
        // "/metrics?x=1" splits into the path "/metrics" and the query "x=1". Without a question
        // mark substr takes the whole target and the query is empty.
        const size_t q = target.find('?');
        const std::string path = target.substr(0, q);
        // The page holds no data and must load before its token prompt.
        if (const PageAsset* asset = FindPageAsset(path)) {
            const auto& req = parser_->get();
            Respond(page_reply(*asset, std::string(req[http::field::if_none_match]),
                               std::string(req[http::field::accept_encoding])),
                    head_);
            return;
        }
        if (!Authorized()) {
            Reply r = json_error(http::status::unauthorized, "a bearer token is required");
            r.headers.emplace_back(http::field::www_authenticate, "Bearer realm=\"fentra-gateway\"");
            Respond(std::move(r), head_);
            return;
        }
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        if (path == "/healthz") {
            // The probes must be posted before the first look at LivenessLag. The answer then
            // comes from CheckLiveness, which waits on a timer and so leaves the thread free for
            // other clients.
            srv_.source.PostLivenessProbes();
            CheckLiveness(Clock::now() + kLivenessWait);
        } else if (path == "/api/events" && !head_) {
            // Only GET gets here. A HEAD answer has no body, so it could not carry a stream; such
            // a request goes on to Route.
            StartStream();
        } else {
            Respond(srv_.Route(path, query), head_);
        }
    }

    // Looks every 5 ms until no port lags, then answers 200, or answers 503 naming the lagging
    // port once the deadline has passed. The deadline is handed on unchanged, so the steps do not
    // add to the 5 seconds.
    void CheckLiveness(Clock::time_point deadline)
    {
        const std::string lag = srv_.source.LivenessLag();
        if (lag.empty()) {
            Respond(text_reply(http::status::ok, "ok"), head_);
            return;
        }
        if (Clock::now() >= deadline) {
            Respond(text_reply(http::status::service_unavailable,
                               "port " + lag + " did not run its check within " +
                                   std::to_string(kLivenessWait.count()) + " s"),
                    head_);
            return;
        }
        timer_.expires_after(kLivenessStep);
        timer_.async_wait([self = this->shared_from_this(), deadline](const beast::error_code& ec) {
            if (!ec)
                self->CheckLiveness(deadline);
        });
    }

    // Sends one reply and decides what follows: the next request when the connection is kept, else
    // Finish. Any failure in writing ends the session.
    void Respond(Reply r, bool head)
    {
        // Shared because async_write only refers to the message: the handler's copy keeps it alive
        // until the write has ended.
        auto res = std::make_shared<http::response<http::string_body>>(r.status, 11);
        security_headers(*res, kTls, r.security_policy);
        res->set(http::field::content_type, r.content_type);
        for (const auto& [field, value] : r.headers)
            res->set(field, value);
        // The first test covers a client refused in Run, which has no parser yet. Without a
        // complete header it is not known what the client wants, so the connection closes.
        const bool keep = parser_ && parser_->is_header_done() && parser_->get().keep_alive() && !r.close;
        res->keep_alive(keep);
        if (head) {
            res->content_length(r.body.size()); // the length GET would have, no body
        } else {
            res->body() = std::move(r.body);
            res->prepare_payload();
        }
        Lowest().expires_after(kWriteTimeout);
        http::async_write(stream_, *res,
                          [self = this->shared_from_this(), res, keep](const beast::error_code& ec, size_t) {
                              if (ec)
                                  return;
                              if (keep)
                                  self->ReadRequest();
                              else
                                  self->Finish();
                          });
    }

    // Ends the connection without losing the answer: a client still
    // sending (a refused body, an oversized header) would otherwise get a
    // reset instead of it.
    void Finish()
    {
        if constexpr (kTls) {
            Lowest().expires_after(kLinger);
            // Sends the TLS close notice and waits for the client's, for a second at most. The
            // empty handler is there for its reference, which keeps the session alive until then.
            stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {});
        } else {
            beast::error_code ignored;
            // Closes the sending side only: the client sees the end of the answer while its own
            // bytes can still be read and thrown away.
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            Lowest().expires_after(kLinger);
            Drain();
        }
    }

    // Reads and discards until the client closes or the deadline set in Finish passes. It must not
    // set a new one, or a client that keeps sending could hold the connection open for as long as
    // it likes.
    void Drain()
    {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(kDrainChunk),
                                [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                                    if (!ec)
                                        self->Drain();
                                });
    }

    // Turns the connection into an event stream. The header is written as text and queued like any
    // message, so it goes out ahead of the first batch. It has no length: the body ends when the
    // connection does. The retry line tells the browser to reconnect 2000 ms after a loss.
    void StartStream()
    {
        http::response<http::empty_body> res{http::status::ok, 11};
        security_headers(res, kTls);
        res.set(http::field::content_type, "text/event-stream");
        res.keep_alive(false); // the stream lasts until either side closes
        std::ostringstream head;
        head << res.base();
        head << "retry: " << kStreamRetryMs << "\n\n";
        srv_.AddStream(this->shared_from_this());
        Send(std::make_shared<const std::string>(head.str()));
        KeepAlive();
    }

    // Between batches no write is pending, and this timer's handler is what keeps the session
    // alive. The line it sends, a comment that browsers ignore, also shows whether the client is
    // still there, as nothing reads from a stream's socket.
    void KeepAlive()
    {
        timer_.expires_after(kStreamKeepAlive);
        timer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
            if (ec || self->dead_)
                return;
            static const auto comment = std::make_shared<const std::string>(": keep-alive\n\n");
            self->Send(comment);
            self->KeepAlive();
        });
    }

    void WriteNext()
    {
        writing_ = true;
        // Every message gets a fresh 10 seconds. A client that takes none of it in that time fails
        // the write and is closed.
        Lowest().expires_after(kWriteTimeout);
        net::async_write(stream_, net::buffer(*outbox_.front()),
                         [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                             self->writing_ = false;
                             if (ec) {
                                 self->Kill();
                                 return;
                             }
                             self->outbox_.pop_front();
                             if (!self->outbox_.empty() && !self->dead_)
                                 self->WriteNext();
                         });
    }

    void Kill()
    {
        dead_ = true;
        outbox_.clear();
        timer_.cancel();
        beast::error_code ignored;
        Lowest().socket().close(ignored);
    }

    Server::Impl& srv_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool refuse_;
    bool head_ = false;
    net::steady_timer timer_;
    std::deque<std::shared_ptr<const std::string>> outbox_;
    bool writing_ = false;
    bool dead_ = false;
};

} // namespace

// Checks the settings, loads the token and the certificate, and binds. On failure it returns false
// with the reason in error, naming the setting where one is at fault. It runs before the thread
// starts, so it may fill the members freely.
bool Server::Impl::Listen(std::string* error)
{
    std::string host;
    int want = 0;
    std::string why;
    if (!SplitListen(config.listen, &host, &want, &why)) {
        *error = "http.listen " + config.listen + ": " + why;
        return false;
    }
    // Anything but a loopback address is reachable by others, so it is served only with a token.
    // This comes before the socket is opened: a refused setting never listens, not even briefly.
    if (!IsLoopbackHost(host) && config.token_file.empty()) {
        *error = "http.listen " + config.listen +
                 " is not a loopback address: set http.token_file to serve it, or listen on 127.0.0.1";
        return false;
    }
    if (!config.token_file.empty() && !ReadToken(config.token_file, &token, error)) {
        *error = "http.token_file: " + *error;
        return false;
    }
    if (config.tls.on) {
        try {
            tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                             ssl::context::single_dh_use);
            tls->use_certificate_chain_file(config.tls.cert_file);
            tls->use_private_key_file(config.tls.key_file, ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            *error = "http.tls: cannot load " + config.tls.cert_file + " and " + config.tls.key_file +
                     ": " + e.code().message();
            return false;
        }
    }
    beast::error_code ec;
    // Host names are not looked up: only "localhost" is known, as the IPv4 loopback address. Any
    // other name fails in make_address, and ec then skips every step below down to the error
    // message.
    const net::ip::address addr =
        host == "localhost" ? net::ip::make_address("127.0.0.1") : net::ip::make_address(host, ec);
    const tcp::endpoint endpoint(addr, static_cast<unsigned short>(want));
    if (!ec)
        acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "http: cannot listen on " + config.listen + ": " + ec.message();
        return false;
    }
    // Read back from the socket: if the setting asks for port 0, this is the port the system
    // chose. An IPv6 address gets brackets, as in "[::1]:8080", to set it apart from the port.
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    port = bound.port();
    address = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(port.load());
    return true;
}

void Server::Impl::Accept()
{
    acceptor.async_accept(io, [this](const beast::error_code& ec, tcp::socket socket) {
        OnAccept(ec, std::move(socket));
    });
}

// Exactly one accept is pending at a time. Every way out must start the next one, directly or
// through the retry timer, or the server would take no more clients; only an aborted accept ends
// the chain.
void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket)
{
    if (ec == net::error::operation_aborted)
        return;
    if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        accept_retry.expires_after(kAcceptRetry);
        accept_retry.async_wait([this](const beast::error_code& e) {
            if (!e)
                Accept();
        });
        return;
    }
    // Decided before the session exists, as its constructor raises the count. With max_connections
    // 50, the 51st client gets a 503, and once 400 are being refused at the same time the next is
    // closed without one.
    const bool refuse = connections >= config.max_connections;
    if (refuse && refusing >= kRefusedPerServed * config.max_connections) {
        Accept(); // the socket closes as it goes
        return;
    }
    beast::error_code ignored;
    // Answers and event batches are small; without this the system might hold one back to join it
    // with later data.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), refuse)
            ->Run();
    } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), refuse)->Run();
    }
    Accept();
}

// The server's own numbers for the metrics and the status. Streams are counted by asking each weak
// pointer, since the list may still hold clients that have gone.
ServerFigures Server::Impl::Figures()
{
    ServerFigures f;
    f.version = info.version;
    f.connections = connections;
    f.stream_drops = stream_drops;
    for (const auto& s : streams)
        f.event_streams += s.expired() ? 0 : 1;
    // Undelivered rows mean something only with both a broker and a history file. Otherwise the
    // fields keep their defaults, -1 and 0.
    if (source.Mqtt().configured && !info.history_file.empty()) {
        const auto now = Clock::now();
        if (now - backlog_at >= kBacklogRefresh) {
            std::string why;
            if (!history.Backlog(&backlog_rows, &oldest_undelivered_ms, &why))
                backlog_rows = -1;
            // Set after a failed reading too, so a history that cannot be read is not tried again
            // on every request.
            backlog_at = now;
        }
        f.backlog_rows = backlog_rows;
        f.oldest_undelivered_ms = oldest_undelivered_ms;
    }
    return f;
}

// Ready means that some device answered lately and the broker has not been away too long. With
// ready_after_s at 60, a last answer 61 s ago gives 503 and one 60 s ago still passes. Without
// devices, or without a broker configured, that half is skipped.
Reply Server::Impl::Ready() const
{
    const int64_t now = NowMs();
    const int64_t limit_ms = int64_t{config.ready_after_s} * 1000;
    // Zero means that no device has answered since the start, which is told apart from an answer
    // that is too old.
    const int64_t last = board.LastAnswerMs();
    if (board.DeviceCount() > 0) {
        if (!last)
            return text_reply(http::status::service_unavailable, "no device has answered yet");
        if (now - last > limit_ms)
            return text_reply(http::status::service_unavailable,
                              "no device has answered for " + std::to_string((now - last) / 1000) + " s");
    }
    if (source.Mqtt().configured) {
        const MqttState m = board.Mqtt();
        // A short loss of the broker is tolerated: only when the state has been other than
        // "connected" for longer than the limit does it count.
        if (m.state != "connected" && now - m.since_ms > limit_ms)
            return text_reply(http::status::service_unavailable,
                              "the broker" + (m.broker.empty() ? std::string() : " " + m.broker) +
                                  " has been away for " + std::to_string((now - m.since_ms) / 1000) +
                                  " s" + (m.reason.empty() ? std::string() : ": " + m.reason));
    }
    return text_reply(http::status::ok, "ready");
}

// The query is read on the server's thread, so other clients wait while it runs. A query that
// cannot be parsed is the client's error, 400; a history that cannot be read is 503.
Reply Server::Impl::History(uint32_t data_id, long index, const std::string& query)
{
    (void)index;
    HistoryQuery q;
    std::string why;
    if (!ParseHistoryQuery(query, NowMs(), &q, &why))
        return json_error(http::status::bad_request, why);
    std::vector<HistoryReader::Bucket> buckets;
    uint64_t rows = 0;
    if (!history.Query(data_id, q, source, &buckets, &rows, &why))
        return json_error(http::status::service_unavailable, why);
    return json_reply(HistoryJson(data_id, q, buckets, rows));
}

// Maps a path to its reply, after Handle has checked the token. It knows nothing of the method:
// Respond leaves out the body for HEAD.
Reply Server::Impl::Route(const std::string& path, const std::string& query)
{
    if (path == "/metrics") {
        metrics.Render(source, Figures(), &metrics_text);
        Reply r;
        r.content_type = kMetricsContentType;
        // A copy, because the write goes on after this returns and the next scrape overwrites
        // metrics_text.
        r.body = metrics_text;
        return r;
    }
    if (path == "/readyz")
        return Ready();
    if (path == "/api/status")
        return json_reply(StatusJson(board, source, info, Figures()));
    if (path == "/api/devices")
        return json_reply(DevicesJson(board));
    if (path == "/api/config")
        return json_reply(source.Config());
    static const std::string kDevices = "/api/devices/";
    if (path.compare(0, kDevices.size(), kDevices) == 0) {
        // "/api/devices/7/history" gives the id "7" and the tail "/history"; "/api/devices/7" has
        // an empty tail and returns the device itself.
        const std::string rest = path.substr(kDevices.size());
        const size_t slash = rest.find('/');
        const std::string id = rest.substr(0, slash);
        const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
        const long index = id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos
                               ? -1
                               : board.Find(static_cast<uint32_t>(std::stoull(id)));
        if (index < 0)
            return json_error(http::status::not_found, "no device with data id \"" + id + "\"");
        const uint32_t data_id = board.Device(static_cast<size_t>(index)).data_id;
        if (tail.empty())
            return json_reply(DevicesJson(board, index)["devices"][0]);
        if (tail == "/history")
            return History(data_id, index, query);
    }
    // Also reached for a known device with an unknown tail, such as "/api/devices/7/x".
    return json_error(http::status::not_found, "no such resource: " + path);
}

// The first client switches the feed's notices on, and DrainFeed switches them off when the list
// is empty again, so a size of 1 means that no listener is set. The callback only posts:
// drain_armed and the timer are then touched on the server's thread alone, wherever the notice
// came from.
void Server::Impl::AddStream(const std::shared_ptr<StreamClient>& client)
{
    streams.push_back(client);
    if (streams.size() == 1)
        board.Feed().Listen([this] { net::post(io, [this] { ScheduleDrain(); }); });
}

// The first notice starts the wait and later ones join it: with notices at 0, 100 and 400 ms, one
// batch goes out at 500 ms. The flag is cleared before DrainFeed, so the next notice can arm the
// timer again.
void Server::Impl::ScheduleDrain()
{
    if (drain_armed)
        return;
    drain_armed = true;
    drain_timer.expires_after(kStreamBatch);
    drain_timer.async_wait([this](const beast::error_code& ec) {
        drain_armed = false;
        if (!ec)
            DrainFeed();
    });
}

void Server::Impl::DrainFeed()
{
    std::vector<size_t> touched;
    std::deque<Json::Value> events = board.Feed().Take(&touched);
    // Strong references for the length of this call: a client that Send drops cannot be destroyed
    // while the loop is still using it. Gone clients leave the list in the same pass.
    std::vector<std::shared_ptr<StreamClient>> live;
    for (auto it = streams.begin(); it != streams.end();) {
        if (auto s = it->lock()) {
            live.push_back(std::move(s));
            ++it;
        } else {
            it = streams.erase(it);
        }
    }
    // Nobody is listening, so the batch is not built and the notices stop until AddStream sets
    // them up again.
    if (live.empty()) {
        board.Feed().Listen({});
        return;
    }
    if (events.empty() && touched.empty())
        return;
    std::string batch;
    for (const Json::Value& e : events) {
        batch += "data: ";
        batch += compact(e);
        batch += "\n\n";
    }
    for (const size_t device : touched) { // each device's newest round
        batch += "data: ";
        batch += compact(ValuesEventJson(board, device));
        batch += "\n\n";
    }
    // One text for all clients: each queue holds a reference, so a batch is stored once however
    // many are connected, and goes when the last has written it.
    const auto message = std::make_shared<const std::string>(std::move(batch));
    for (const auto& s : live)
        s->Send(message);
}

Server::Server(HttpConfig config, StatusBoard& board, StatusSource& source, ServerInfo info)
    : impl_(std::make_unique<Impl>(std::move(config), board, source, std::move(info)))
{
}

Server::~Server() { Stop(); }

// False with a reason when the server already runs or cannot listen. Listening happens here rather
// than on the thread, so the caller learns of a bad setting or a taken port at once.
bool Server::Start(std::string* error)
{
    Impl& d = *impl_;
    if (d.thread.joinable()) {
        *error = "http: already started";
        return false;
    }
    if (!d.Listen(error))
        return false;
    // Before the thread starts: run() returns as soon as it has no work, and the pending accept is
    // what keeps it going.
    d.Accept();
    d.thread = std::thread([&d] {
        SetThreadName("http");
        d.io.run();
    });
    return true;
}

// Does nothing when the server is not running, so the destructor may call it after an explicit
// Stop. Open connections are not waited for: answers still being written are cut off.
void Server::Stop()
{
    Impl& d = *impl_;
    if (!d.thread.joinable())
        return;
    d.board.Feed().Listen({});
    d.io.stop();
    d.thread.join();
}

std::string Server::Address() const { return impl_->address; }

int Server::Port() const { return impl_->port.load(); }

} // namespace gateway::web
