#include "gateway/app/Reload.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "gateway/check/SettingsCheck.h"

namespace gateway {

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return v.isNull() ? std::string() : Json::writeString(w, v);
}

std::string utc_now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    (void)std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Json::Value ids(const std::vector<uint32_t>& v)
{
    Json::Value a(Json::arrayValue);
    for (uint32_t id : v)
        a.append(id);
    return a;
}

Json::Value names(const std::vector<std::string>& v)
{
    Json::Value a(Json::arrayValue);
    for (const std::string& n : v)
        a.append(n);
    return a;
}

std::string list_text(const char* what, const Json::Value& a)
{
    if (a.empty())
        return "";
    std::string s = std::string(" ") + what + " ";
    for (Json::ArrayIndex i = 0; i < a.size(); ++i)
        s += (i ? "," : "") + a[i].asString();
    return s;
}

} // namespace

std::string Reloader::Digest(const std::string& text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    char buf[9];
    (void)std::snprintf(buf, sizeof(buf), "%08x", h);
    return buf;
}

Reloader::Reloader(Gateway& gw, EventSink& events, std::string path, std::string plugin,
                   std::string history, std::string host_name)
    : gw_(gw), events_(events), path_(std::move(path)), plugin_(std::move(plugin)),
      history_(std::move(history)), host_name_(std::move(host_name))
{
    GatewayConfig config;
    std::string text, error;
    primed_ = Load(&config, &fixed_, &text, &error);
    digest_ = Digest(text);
    loaded_at_ = utc_now();
}

bool Reloader::Load(GatewayConfig* config, Fixed* fixed, std::string* text, std::string* error) const
{
    *text = read_text(path_);
    if (!LoadGatewayFile(path_, config, error))
        return false;
    if (!plugin_.empty())
        config->plugin = plugin_;
    if (!history_.empty())
        config->history = history_;
    Json::Value root;
    std::istringstream in(*text);
    Json::CharReaderBuilder b;
    std::string ignored;
    (void)Json::parseFromStream(b, in, &root, &ignored);
    fixed->history = config->history + "|" + std::to_string(config->history_rows);
    fixed->plugin = config->plugin;
    fixed->workdir = config->workdir;
    fixed->mqtt = compact(root["mqtt"]);
    fixed->http = compact(root["http"]);
    return true;
}

std::string Reloader::Version() const { return "config " + loaded_at_ + " " + digest_; }

void Reloader::Refuse(Json::Value& e, const std::string& why)
{
    e["ok"] = false;
    e["why"] = why;
    e["summary"] = "refused: " + why + "; the running configuration stays";
    (void)std::fprintf(stderr, "fentra-gateway: reload refused: %s; the running configuration stays\n",
                       why.c_str());
    (void)std::fflush(stderr);
    events_.Emit(e);
}

bool Reloader::Run()
{
    Json::Value e = MakeEvent("reload");
    e["file"] = path_;
    GatewayConfig config;
    Fixed fixed;
    std::string text, error;
    if (!primed_) {
        Refuse(e, "the running configuration was not read from a gateway file");
        return false;
    }
    if (!Load(&config, &fixed, &text, &error)) {
        Refuse(e, error);
        return false;
    }
    // As --check: a fatal finding refuses it all, a warning goes along.
    std::string fatal;
    Json::Value warnings(Json::arrayValue);
    auto take = [&](const CheckFinding& f) {
        if (f.error && fatal.empty())
            fatal = f.where + ": " + f.text;
        else if (!f.error)
            warnings.append(f.where + ": " + f.text);
    };
    for (const DeviceCheck& d : CheckDevices(config))
        for (const CheckFinding& f : d.findings)
            take(f);
    // The plug-in is the running one (a change is refused below): no second
    // load while the devices write to standard output.
    for (const CheckFinding& f : CheckGateway(config, "", host_name_))
        take(f);
    if (!warnings.empty())
        e["warnings"] = warnings;
    if (!fatal.empty()) {
        Refuse(e, fatal);
        return false;
    }
    Json::Value refused(Json::arrayValue);
    const std::pair<const char*, bool> members[] = {
        {"history", fixed.history != fixed_.history}, {"plugin", fixed.plugin != fixed_.plugin},
        {"workdir", fixed.workdir != fixed_.workdir}};
    for (const auto& [name, differs] : members)
        if (differs)
            refused.append(name);
    if (!refused.empty()) {
        e["refused"] = refused;
        std::string list;
        for (const Json::Value& r : refused)
            list += (list.empty() ? "" : ", ") + r.asString();
        Refuse(e, "changed " + list + ": needs a restart (systemctl restart fentra-gateway)");
        return false;
    }
    events_.SetUnwritten(config.unwritten_events);
    ConfigChanges c;
    const bool http_changed = fixed.http != fixed_.http;
    bool ok = gw_.Apply(std::move(config), fixed.mqtt != fixed_.mqtt, &c, &error);
    std::string http;
    // The board shows the devices and ports: rebuilt when they changed.
    const bool shape = !c.added.empty() || !c.removed.empty() || !c.changed.empty() ||
                       !c.ports_added.empty() || !c.ports_removed.empty() || !c.ports_restarted.empty();
    if (web && (http_changed || shape)) {
        std::string why;
        if (!web(http_changed, c, &http, &why)) {
            error = (error.empty() ? "" : error + "; ") + "http: " + why;
            ok = false;
        }
    }
    fixed_ = fixed;
    digest_ = Digest(text);
    loaded_at_ = utc_now();
    e["ok"] = ok;
    if (!ok)
        e["why"] = error;
    e["added"] = ids(c.added);
    e["removed"] = ids(c.removed);
    e["changed"] = ids(c.changed);
    e["refused"] = refused;
    e["ports_added"] = names(c.ports_added);
    e["ports_removed"] = names(c.ports_removed);
    e["ports_restarted"] = names(c.ports_restarted);
    if (!c.mqtt.empty())
        e["mqtt"] = c.mqtt;
    if (!http.empty())
        e["http"] = http;
    e["config"] = Version();
    std::string summary = c.Empty() && http.empty()
                              ? std::string(" nothing changed")
                              : list_text("added", e["added"]) + list_text("removed", e["removed"]) +
                                    list_text("changed", e["changed"]) +
                                    list_text("restarted", e["ports_restarted"]) +
                                    (c.mqtt.empty() ? "" : " mqtt " + c.mqtt) +
                                    (http.empty() ? "" : " http " + http);
    summary = (ok ? "applied:" : "failed: " + error + ";") + summary + " (" + Version() + ")";
    e["summary"] = summary;
    if (!ok) {
        (void)std::fprintf(stderr, "fentra-gateway: reload %s\n", summary.c_str());
        (void)std::fflush(stderr);
    }
    events_.Emit(e);
    return ok;
}

} // namespace gateway
