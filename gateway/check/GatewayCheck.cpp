// --check of what the run opens besides the ports, and of the broker
// settings that cannot work as written.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "gateway/check/SettingsCheck.h"
#include "gateway/north/Payloads.h"
#include "gateway/plugin/PluginLoader.h"
#include "host/SPModbus.h"

namespace gateway {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Gathers findings in out_ in the order the checks run. A check that fails adds its finding and
// returns, so the checks after it still run and one call tells as much as it can.
class GatewayChecker {
public:
    explicit GatewayChecker(const GatewayConfig& config) : config_(config) {}

    void Plugin(const std::string& path);
    void Broker(const std::string& host_name);
    // Moves the vector out, so it is for one call at the end, as CheckGateway makes it; findings
    // added earlier are gone from out_ afterwards.
    std::vector<CheckFinding> Findings() { return std::move(out_); }

private:
    void Error(const std::string& where, const std::string& text) { out_.push_back({true, where, text}); }
    void Warning(const std::string& where, const std::string& text) { out_.push_back({false, where, text}); }
    void Sanitised(const std::string& where, const std::string& id);
    bool Read(const std::string& where, const std::string& path, std::string* text);
    void PasswordFile(const north::MqttConfig& m);
    void Tls(const north::MqttTls& t);
    X509Ptr Certificates(const std::string& where, const std::string& path, int* count);
    KeyPtr Key(const std::string& where, const std::string& path);
    void Commands(const north::MqttConfig& m);
    void DiscoveryIds(const north::MqttConfig& m, const std::string& host_name);

    // Held by reference: the configuration must outlive the checker.
    const GatewayConfig& config_;
    std::vector<CheckFinding> out_;
};

// Takes std::cout's text while it lives: the plug-in's lines are no part
// of the check's report.
class MutedCout {
public:
    // null_ is declared before old_, so it is already built when std::cout takes its address;
    // rdbuf hands back the former buffer, which old_ keeps.
    MutedCout() : old_(std::cout.rdbuf(&null_)) {}
    // Putting the buffer back here covers each way out of the muted scope, early returns included.
    // Without it std::cout would keep a pointer to a destroyed buffer.
    ~MutedCout() { std::cout.rdbuf(old_); }
    MutedCout(const MutedCout&) = delete;
    MutedCout& operator=(const MutedCout&) = delete;

private:
    struct Null : std::streambuf {
        // Drops the character but reports success. Returning the end-of-file value would count as
        // a failed write and leave std::cout in a bad state after the muting ends.
        int overflow(int c) override { return traits_type::not_eof(c); }
    } null_;
    std::streambuf* old_;
};

// Tries the plug-in for real: loads it, creates one device and throws that away again. Each
// failing step ends with the loader's own error text in the finding.
void GatewayChecker::Plugin(const std::string& path)
{
    // Declared before the loader, so it is destroyed after it and also mutes what is printed while
    // the loader goes away.
    const MutedCout muted;
    PluginLoader loader;
    std::string error;
    if (!loader.Load(path, &error)) {
        Error("plugin", error);
        return;
    }
    SMDSPDevice* dev = loader.Create(&error);
    if (!dev)
        Error("plugin", path + ": " + error);
    else if (!dynamic_cast<SPModbus*>(dev)) // as the run demands
        Error("plugin", path + ": the plug-in's device is not a Modbus device");
    // Must come before Close: the device's code belongs to the plug-in. After a failed Create the
    // pointer is null and delete does nothing.
    delete dev; // NOLINT(cppcoreguidelines-owning-memory): the provider's contract
    loader.Close();
}

// Reads the whole file into *text, or adds an error under the setting's name and gives false. An
// empty file is no failure: the result is true with an empty text, and the caller judges that.
bool GatewayChecker::Read(const std::string& where, const std::string& path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Error(where, path + ": cannot read it (" + std::strerror(errno) + ")");
        return false;
    }
    std::ostringstream s;
    // Copying from an empty file sets the fail bit of s, not of in; s is not tested, so str()
    // simply gives "".
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// "CERTIFICATE, PRIVATE KEY": the PEM blocks a text holds, by their labels.
std::string pem_labels(const std::string& text)
{
    static const std::string kBegin = "-----BEGIN ";
    std::set<std::string> seen;
    std::string out;
    // Lists labels in the order they first appear.
    for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
        const size_t from = at + kBegin.size();
        const size_t end = text.find("-----", from);
        // A BEGIN without its closing dashes ends the scan; labels found before it are kept.
        if (end == std::string::npos)
            break;
        const std::string label = text.substr(from, end - from);
        // Each label is named once: three CERTIFICATE blocks and then a key give "CERTIFICATE,
        // PRIVATE KEY".
        if (seen.insert(label).second)
            out += (out.empty() ? "" : ", ") + label;
    }
    return out;
}

// Ends the "holds no ..." errors, so that swapped files explain themselves: a key given as the
// certificate shows "it holds PRIVATE KEY".
std::string holds(const std::string& text)
{
    const std::string labels = pem_labels(text);
    return labels.empty() ? "no PEM text" : "it holds " + labels;
}

// The file's first certificate, and how many it holds; null with a finding.
X509Ptr GatewayChecker::Certificates(const std::string& where, const std::string& path, int* count)
{
    X509Ptr first(nullptr, X509_free);
    std::string text;
    if (!Read(where, path, &text))
        return first;
    // The memory BIO reads text in place without copying it, so text has to outlive bio; being
    // declared earlier, it does.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    *count = 0;
    // Each read moves the BIO on past blocks with other labels to the next certificate. The loop
    // ends at the first null, be it the end of the text or a block that does not parse.
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert)
            break;
        // The first certificate is handed to the caller through the smart pointer; the others are
        // only counted and must be freed here.
        if (!first)
            first.reset(cert);
        else
            X509_free(cert);
        ++*count;
    }
    ERR_clear_error(); // the end of the file reads as an error
    if (!first)
        Error(where, path + ": holds no certificate (" + holds(text) + ")");
    return first;
}

// Declines a passphrase: the gateway runs unattended and has none to give.
int no_passphrase(char*, int, int, void*) { return 0; }

// Gives the private key, or null with one error that tells an unreadable file, an encrypted key
// and a file without a key apart.
KeyPtr GatewayChecker::Key(const std::string& where, const std::string& path)
{
    KeyPtr key(nullptr, EVP_PKEY_free);
    std::string text;
    if (!Read(where, path, &text))
        return key;
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    // With no callback OpenSSL would ask for the passphrase at the terminal and hold up the check.
    // no_passphrase makes the read of an encrypted key fail instead.
    if (bio)
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    // A failed read stays in the thread's OpenSSL error queue, where a later caller could take it
    // for its own.
    ERR_clear_error();
    // The word stands in both PEM forms of an encrypted key: in the label "ENCRYPTED PRIVATE KEY"
    // and in the older "Proc-Type: 4,ENCRYPTED" header.
    if (!key && text.find("ENCRYPTED") != std::string::npos)
        Error(where, path + ": the key is encrypted: the gateway has no passphrase to give");
    else if (!key)
        Error(where, path + ": holds no private key (" + holds(text) + ")");
    return key;
}

void GatewayChecker::PasswordFile(const north::MqttConfig& m)
{
    if (m.password_file.empty())
        return;
    std::string text;
    if (!Read("mqtt.password_file", m.password_file, &text))
        return;
    // Looks at the start of the text only: rfind with position 0 can match nowhere else. A file
    // that begins with a line break has an empty first line, whatever follows it.
    if (text.empty() || text[0] == '\n' || text.rfind("\r\n", 0) == 0)
        Error("mqtt.password_file", m.password_file + ": the first line, the password, is empty");
}

void GatewayChecker::Tls(const north::MqttTls& t)
{
    if (!t.on)
        return;
    int certs = 0;
    // Called for its findings; the certificate itself is freed at once.
    Certificates("mqtt.tls.ca_file", t.ca_file, &certs);
    // The client certificate is optional; without one the key file is not looked at either.
    if (t.cert_file.empty())
        return;
    X509Ptr cert = Certificates("mqtt.tls.cert_file", t.cert_file, &certs);
    KeyPtr key = Key("mqtt.tls.key_file", t.key_file);
    // Compared only when both could be read, as a missing one already has its own error.
    if (cert && key && X509_check_private_key(cert.get(), key.get()) != 1)
        Error("mqtt.tls.key_file", t.key_file + ": not the key of the certificate in " + t.cert_file);
    ERR_clear_error();
}

// The switch and the ranges work only as a pair: both or neither passes, and either one alone is
// an error.
void GatewayChecker::Commands(const north::MqttConfig& m)
{
    if (m.commands && m.writable.empty())
        Error("mqtt.commands", "true without a writable range: every command is refused "
                               "(give mqtt.writable, e.g. [[10, 20]])");
    if (!m.commands && !m.writable.empty())
        Error("mqtt.writable", "ranges without \"commands\": true: no command is taken");
}

// The run puts an id into discovery topics and unique_id made fit for them:
// told when that changes it (its "name" stays as written).
void GatewayChecker::Sanitised(const std::string& where, const std::string& id)
{
    const std::string safe = north::DiscoveryId(id);
    if (safe != id)
        Warning(where, "\"" + id + "\" goes into discovery topics and unique_id as \"" + safe +
                           "\" (Home Assistant takes only a-z, A-Z, 0-9, _ and -)");
}

void GatewayChecker::DiscoveryIds(const north::MqttConfig& m, const std::string& host_name)
{
    if (!m.discovery)
        return;
    // A host name standing in for an empty mqtt.gateway goes through TopicSafe before the test; a
    // written id is tested as it stands.
    const std::string gateway = m.gateway.empty() ? north::TopicSafe(host_name) : m.gateway;
    Sanitised(m.gateway.empty() ? "mqtt.gateway (the host name)" : "mqtt.gateway", gateway);
    for (const DeviceConfig& d : config_.devices) {
        const std::string where = "device " + std::to_string(d.data_id) + ": alarm id";
        // Starts afresh for each device, so the same alarm id on two devices is no clash.
        std::map<std::string, std::string> taken; // sanitised id: the first id that gave it
        for (const north::ConfiguredAlarm& a : north::ConfiguredAlarms(d)) {
            Sanitised(where, a.id);
            // emplace leaves an existing entry alone, so it->second stays the id that came first.
            const auto [it, first] = taken.emplace(north::DiscoveryId(a.id), a.id);
            // A repeated id is no error here. Only two differently written ids that end in one
            // form are, for example if both became "a_b".
            if (!first && it->second != a.id)
                Error(where, "\"" + a.id + "\" and \"" + it->second + "\" both go into discovery as \"" +
                                 it->first + "\": one entity would replace the other");
        }
    }
}

// Without a broker in the configuration there is nothing to check and no finding.
void GatewayChecker::Broker(const std::string& host_name)
{
    if (!config_.mqtt)
        return;
    const north::MqttConfig& m = *config_.mqtt;
    PasswordFile(m);
    Tls(m.tls);
    Commands(m);
    DiscoveryIds(m, host_name);
}

} // namespace

// An empty plug-in path skips the trial load; the broker settings are checked either way, after
// the plug-in.
std::vector<CheckFinding> CheckGateway(const GatewayConfig& config, const std::string& plugin_path,
                                       const std::string& host_name)
{
    GatewayChecker c(config);
    if (!plugin_path.empty())
        c.Plugin(plugin_path);
    c.Broker(host_name);
    return c.Findings();
}

} // namespace gateway
