#include "gateway/app/WebStatus.h"

#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "gateway/check/SettingsCheck.h"
#include "gateway/history/Record.h"
#include "gateway/north/MqttLink.h"

namespace gateway {

namespace {

// Bits of one character on the line: start, data, parity, stop.
int bits_per_char(const ModbusLink& l)
{
    return 1 + l.data_bits + (l.parity == 'N' ? 0 : 1) + l.stop_bits;
}

// The gateway file as written (the gateway drops each device's settings
// once the device has them); null when it cannot be read.
Json::Value read_gateway_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    Json::Value raw;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string t = text.str();
    if (!in || !reader->parse(t.data(), t.data() + t.size(), &raw, nullptr))
        return Json::Value();
    return raw;
}

// The mode-5 thresholds of the device in the gateway file, for the page's lines.
std::vector<web::Threshold> thresholds_of(const Json::Value& file, uint32_t data_id)
{
    std::vector<web::Threshold> out;
    const Json::Value& devices = file.isObject() ? file["devices"] : Json::Value::nullSingleton();
    if (!devices.isArray())
        return out;
    for (const Json::Value& d : devices) {
        if (!d.isObject() || !d["data_id"].isUInt() || d["data_id"].asUInt() != data_id)
            continue;
        for (const ThresholdLine& t : Mode5Thresholds(d["settings"]))
            out.push_back({t.signal == kSignalTemperature ? "temperature" : "humidity", t.group, t.value,
                           t.recover, t.level, t.alarm_id});
    }
    return out;
}

std::shared_ptr<web::StatusBoard> make_board(const GatewayConfig& c)
{
    const Json::Value file = read_gateway_file(c.file);
    std::vector<web::PortInfo> ports;
    for (const PortConfig& p : c.ports) {
        const ModbusLink& l = p.options.link;
        ports.push_back({p.name, l.port, l.baud, bits_per_char(l), l.response_timeout_ms});
    }
    std::vector<web::DeviceInfo> devices;
    for (const DeviceConfig& d : c.devices)
        devices.push_back({d.data_id, d.port, d.slave, d.poll_ms, thresholds_of(file, d.data_id)});
    return std::make_shared<web::StatusBoard>(std::move(ports), std::move(devices));
}

// The gateway file as written, secrets masked, with what the gateway made
// of its paths.
Json::Value config_json(const GatewayConfig& c, const std::vector<std::string>& findings)
{
    Json::Value out(Json::objectValue);
    out["file"] = c.file;
    const Json::Value raw = read_gateway_file(c.file);
    out["config"] = raw.isNull() ? Json::Value() : web::Redacted(raw);
    Json::Value& eff = out["effective"];
    eff["history"] = c.history;
    eff["workdir"] = c.workdir;
    eff["plugin"] = c.plugin;
    Json::Value& ports = eff["ports"] = Json::Value(Json::objectValue);
    for (const PortConfig& p : c.ports)
        ports[p.name] = p.options.link.port;
    Json::Value& f = out["findings"] = Json::Value(Json::arrayValue);
    for (const std::string& line : findings)
        f.append(line);
    return out;
}

} // namespace

struct BoardRelay::Slot {
    std::atomic<bool> on{false};              // a board is there: the cheap test per poll
    std::shared_ptr<web::StatusBoard> board; // std::atomic_load / atomic_store only
    bool observing = false;                  // the events observer was added

    std::shared_ptr<web::StatusBoard> Now() const
    {
        return on.load(std::memory_order_acquire) ? std::atomic_load(&board) : nullptr;
    }
};

BoardRelay::BoardRelay(Gateway& gw, EventSink& events) : events_(events), slot_(std::make_shared<Slot>())
{
    gw.on_poll = [slot = slot_](uint32_t data_id, const DeviceStats& s, bool ok, int comm_state) {
        const std::shared_ptr<web::StatusBoard> board = slot->Now();
        if (!board)
            return;
        web::PollSample p;
        p.polls = s.polls;
        p.good = s.good;
        p.timeouts = s.timeouts;
        p.crc_errors = s.crc_errors;
        p.exceptions = s.exceptions;
        p.malformed = s.malformed;
        p.link_errors = s.link_errors;
        p.retries = s.retries;
        p.foreign_frames = s.foreign_frames;
        p.late_frames = s.late_frames;
        p.ok = ok;
        p.up = comm_state == 1;
        p.rtt_ms = s.last_rtt_ms;
        board->OnPoll(data_id, p);
    };
    // A poll's reading and values reach the board without their events:
    // the polls' lines stay written straight from their figures.
    gw.Services().on_record = [slot = slot_](uint32_t data_id, const TempHumRecord& r) {
        if (const std::shared_ptr<web::StatusBoard> board = slot->Now()) {
            const std::string& t = r.update_time;
            board->OnReading(data_id, r.temperature / 10.0, r.humidity / 10.0, t.data(), t.data() + t.size());
        }
    };
    gw.on_values = [slot = slot_](uint32_t data_id, const char* text, const char* end) {
        if (const std::shared_ptr<web::StatusBoard> board = slot->Now())
            board->OnValuesText(data_id, text, end);
    };
}

void BoardRelay::Use(std::shared_ptr<web::StatusBoard> board)
{
    if (board && !slot_->observing) {
        // Every kind but a poll's lines, whose figures come through the
        // hooks above: those lines stay written straight.
        slot_->observing = true;
        events_.AddObserverExcept(
            [slot = slot_](const Json::Value& e) {
                if (const std::shared_ptr<web::StatusBoard> b = slot->Now())
                    b->OnEvent(e);
            },
            {"record", "stats", "values"});
    }
    slot_->on.store(false, std::memory_order_release);
    const bool on = board != nullptr;
    std::atomic_store(&slot_->board, std::move(board));
    slot_->on.store(on, std::memory_order_release);
}

WebStatus::WebStatus(Gateway& gw, EventSink& events, const std::vector<std::string>& findings,
                     BoardRelay* relay, const WebStatus* previous)
    : gw_(gw), events_(events), own_relay_(relay ? nullptr : std::make_unique<BoardRelay>(gw, events)),
      board_(make_board(gw.Config())), config_(config_json(gw.Config(), findings))
{
    // First: what comes meanwhile is newer than what carries over.
    (relay ? *relay : *own_relay_).Use(board_);
    if (previous)
        board_->CarryFrom(*previous->board_);
    for (const PortConfig& p : gw.Config().ports)
        probes_.push_back({p.name, {}, nullptr});
    web::ServerInfo info;
    info.version = FENTRA_VERSION;
    info.config_file = gw.Config().file;
    info.history_file = gw.Config().history;
    server_ = std::make_unique<web::Server>(*gw.Config().http, *board_, *this, std::move(info));
}

WebStatus::~WebStatus() { Stop(); }

bool WebStatus::Start(std::string* error)
{
    if (!server_->Start(error))
        return false;
    const web::HttpConfig& c = *gw_.Config().http;
    Json::Value e = MakeEvent("http");
    e["state"] = "listening";
    e["address"] = server_->Address();
    e["tls"] = c.tls.on;
    e["token"] = !c.token_file.empty();
    events_.Emit(e);
    return true;
}

void WebStatus::Stop()
{
    if (server_)
        server_->Stop();
}

std::string WebStatus::Address() const { return server_->Address(); }

int WebStatus::Port() const { return server_->Port(); }

web::PortFigures WebStatus::Port(size_t index) const
{
    web::PortFigures f;
    const std::shared_ptr<PortWorker> w =
        index < probes_.size() ? gw_.Worker(probes_[index].port) : nullptr;
    if (!w)
        return f;
    f.open = w->PortOpen();
    f.reopen_attempts = w->ReopenAttempts();
    f.error = w->PortError();
    return f;
}

web::HistoryFigures WebStatus::History() const
{
    const HistoryStore::Totals t = gw_.History().Figures();
    web::HistoryFigures f;
    f.rows = t.rows;
    f.inserts = t.inserts;
    f.commit_failures = t.failed_batches;
    return f;
}

web::LinkFigures WebStatus::Mqtt() const
{
    web::LinkFigures f;
    const std::shared_ptr<const north::MqttLink> link = gw_.North();
    if (!link)
        return f;
    const north::MqttLink::Figures c = link->Counts();
    f.configured = true;
    f.published = c.published;
    f.acknowledged = c.acknowledged;
    return f;
}

void WebStatus::PostLivenessProbes()
{
    for (Probe& p : probes_) {
        const std::shared_ptr<PortWorker> worker = gw_.Worker(p.port);
        if (!worker)
            continue;
        if (p.posted_to.lock() != worker)
            p.ran.reset(); // a new worker: what the old one held never runs
        if (p.ran && !p.ran->load())
            continue; // its last one waits still: no second
        auto ran = std::make_shared<std::atomic<bool>>(false);
        worker->Post([ran] {
            ran->store(true);
            return 0;
        });
        p.ran = std::move(ran);
        p.posted_to = worker;
    }
}

std::string WebStatus::LivenessLag() const
{
    for (const Probe& p : probes_)
        if (p.ran && !p.ran->load())
            return p.port;
    return {};
}

Json::Value WebStatus::Config() const { return config_; }

bool WebStatus::DecodeRecord(const unsigned char* data, size_t len, double* temperature,
                             double* humidity) const
{
    TempHumRecord r;
    if (!DecodeTempHum(data, static_cast<unsigned>(len), &r))
        return false;
    *temperature = r.temperature / 10.0;
    *humidity = r.humidity / 10.0;
    return true;
}

} // namespace gateway
