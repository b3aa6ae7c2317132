#include "gateway/service/GatewayService.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "gateway/ThreadName.h"
#include "gateway/service/ServiceManager.h"

namespace gateway {

namespace {

constexpr char kHangup = 'h';
constexpr char kQuit = 'q';

// The handler's way out: a byte into a pipe that the hangup thread reads.
int g_pipe[2] = {-1, -1};

void on_hangup(int)
{
    const int saved = errno;
    const char c = kHangup;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &c, 1);
    errno = saved;
}

void set_hangup_handler(void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
}

Watchdog::Probe probe_of(PortWorker* worker)
{
    return [worker] { return worker->Post([] { return 0; }); };
}

} // namespace

std::string GatewayService::StatusText(const std::string& running,
                                       const HistoryStore::Condition& history)
{
    if (history.state == HistoryStore::State::kOk && history.held == 0)
        return running;
    std::string text = running + "; history " + HistoryStore::StateName(history.state);
    if (!history.error.empty())
        text += ": " + history.error;
    if (history.held > 0)
        text += "; " + std::to_string(history.held) + " records wait in memory";
    return text;
}

GatewayService::GatewayService(Gateway& gw, EventSink& events)
    : gw_(gw), events_(events),
      running_("polling " + std::to_string(gw.DeviceCount()) + " device(s) on " +
               std::to_string(gw.Workers().size()) + " port(s)")
{
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        set_hangup_handler(on_hangup);
        hangups_ = std::thread([this] { WatchHangups(); });
    } else {
        Json::Value e = MakeEvent("error");
        e["where"] = "service";
        e["what"] = std::string("no SIGHUP handling: ") + std::strerror(errno);
        events_.Emit(e);
    }
    const std::chrono::microseconds period = ServiceWatchdogPeriod();
    if (period.count() > 0) {
        std::vector<Watchdog::Probe> probes;
        for (PortWorker* w : gw.Workers())
            probes.push_back(probe_of(w));
        watchdog_ = std::make_unique<Watchdog>(std::move(probes), period,
                                               [] { NotifyServiceManager("WATCHDOG=1"); });
    }
    // Told again each time the history's condition changes.
    gw.WatchHistory([this](const HistoryStore::Condition& c) {
        if (c.changed)
            NotifyServiceManager("STATUS=" + StatusText(running_, c));
    });
    NotifyServiceManager("READY=1\nSTATUS=" + StatusText(running_, gw.HistoryCondition()));
    if (watchdog_)
        watchdog_->Start();
}

GatewayService::~GatewayService()
{
    gw_.WatchHistory({});
    NotifyServiceManager("STOPPING=1");
    if (watchdog_)
        watchdog_->Stop();
    if (hangups_.joinable()) {
        set_hangup_handler(SIG_DFL);
        const char c = kQuit;
        while (::write(g_pipe[1], &c, 1) < 0 && errno == EINTR) {
        }
        hangups_.join();
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
}

void GatewayService::WatchHangups()
{
    SetThreadName("hangups");
    pollfd pfd{g_pipe[0], POLLIN, 0};
    for (;;) {
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR)
            return;
        char buf[16];
        const ssize_t n = ::read(g_pipe[0], buf, sizeof(buf));
        bool hangup = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == kQuit)
                return;
            hangup = hangup || buf[i] == kHangup;
        }
        std::string error;
        if (hangup && !events_.Reopen(&error)) {
            Json::Value e = MakeEvent("error");
            e["where"] = "events file";
            e["what"] = error;
            events_.Emit(e);
        }
    }
}

} // namespace gateway
