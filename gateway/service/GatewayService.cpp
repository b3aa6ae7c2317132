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

} // namespace

bool GatewayService::CatchHangups(std::string* error)
{
    if (g_pipe[0] >= 0)
        return true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = std::string("no SIGHUP handling: ") + std::strerror(errno);
        return false;
    }
    set_hangup_handler(on_hangup);
    return true;
}

GatewayService::GatewayService(ServedGateway gw, EventSink& events, const Announce& announce)
    : events_(events), reload_(std::move(gw.reload))
{
    std::string why;
    if (CatchHangups(&why)) {
        hangups_ = std::thread([this] { WatchHangups(); });
    } else {
        Json::Value e = MakeEvent("error");
        e["where"] = "service";
        e["what"] = why;
        events_.Emit(e);
    }
    const std::chrono::microseconds period = ServiceWatchdogPeriod();
    if (period.count() > 0) {
        watchdog_ = std::make_unique<Watchdog>(std::move(gw.probes), period,
                                               [] { NotifyServiceManager("WATCHDOG=1"); });
    }
    if (announce)
        announce("READY=1");
    else
        NotifyServiceManager("READY=1\nSTATUS=" + gw.status);
    if (watchdog_)
        watchdog_->Start();
}

GatewayService::~GatewayService()
{
    NotifyServiceManager("STOPPING=1");
    if (watchdog_)
        watchdog_->Stop();
    if (hangups_.joinable()) {
        // The handler stays: a SIGHUP from now on waits in the pipe for the
        // next service of the process, never ends it.
        const char c = kQuit;
        while (::write(g_pipe[1], &c, 1) < 0 && errno == EINTR) {
        }
        hangups_.join();
    }
}

void GatewayService::Hangup()
{
    std::string error;
    if (!events_.Reopen(&error)) {
        Json::Value e = MakeEvent("error");
        e["where"] = "events file";
        e["what"] = error;
        events_.Emit(e);
    }
    if (reload_)
        reload_();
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
        // Each SIGHUP its own reload, one after the other, in their order;
        // those that came before this thread ran wait in the pipe.
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == kQuit)
                return;
            if (buf[i] == kHangup)
                Hangup();
        }
    }
}

} // namespace gateway
