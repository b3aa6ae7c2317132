/*
 * Swaps a holding buffer in front of std::cout and lets chosen threads gather their output in it.
 * Each thread has its own Held record; once HoldThisThread sets its owner, writes append there
 * instead of reaching the old buffer. Held text leaves when a flush finds enough bytes, when
 * FlushDue finds it old enough, on Flush, or at the thread's end. Install and Uninstall swap the
 * buffers under g_mutex.
 */
#include "gateway/plugin/PluginOutput.h"

#include <unistd.h>

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "gateway/events/EventSink.h"

namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;

// In front of std::cout's own buffer: threads that hold collect their lines
// here; the others pass straight through.
class HoldingBuf : public std::streambuf {
public:
    void SetNext(std::streambuf* next) { next_ = next; }
    std::streambuf* Next() const { return next_; }

    struct Held {
        HoldingBuf* owner = nullptr; // set while this thread holds
        std::string text;
        Clock::time_point since{};
        ~Held() { WriteOut(); } // the thread's end
        void WriteOut()
        {
            if (owner && !text.empty()) {
                owner->next_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
                owner->next_->pubsync();
            }
            text.clear();
        }
    };
    static Held& Local()
    {
        thread_local Held held;
        return held;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        Held& h = Local();
        if (h.owner != this)
            return next_->sputn(s, n);
        // Timed from the oldest held text; later appends do not extend the wait.
        if (h.text.empty())
            h.since = Clock::now();
        h.text.append(s, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    int sync() override
    {
        Held& h = Local();
        if (h.owner != this)
            return next_->pubsync();
        // The size is tested at a flush, not in xsputn, so a bulk write ends where the writer
        // flushed and not inside a line.
        if (h.text.size() >= EventSink::kHoldBytes)
            h.WriteOut();
        return 0;
    }

private:
    std::streambuf* next_ = nullptr;
};

std::mutex g_mutex;
int g_installs = 0;
// Never destroyed: std::cout may still use it while the process exits.
HoldingBuf* const g_holding = new HoldingBuf();
HoldingBuf* g_buf = nullptr; // g_holding while installed

} // namespace

void PluginOutput::Install()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counted even on a terminal, so each Uninstall has its match; g_buf then stays null and
    // holding stays off.
    if (g_installs++ > 0 || ::isatty(STDOUT_FILENO))
        return;
    std::cout.flush();
    g_holding->SetNext(std::cout.rdbuf());
    g_buf = g_holding;
    std::cout.rdbuf(g_buf);
}

void PluginOutput::Uninstall()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // After two installs the first call lowers the count to 1 and returns; the second reaches 0
    // and restores the old buffer.
    if (g_installs == 0 || --g_installs > 0 || !g_buf)
        return;
    // Reaches the calling thread's text only, as Held is thread-local.
    HoldingBuf::Local().WriteOut();
    std::cout.rdbuf(g_buf->Next());
    g_buf = nullptr;
}

void PluginOutput::HoldThisThread()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Null when nothing is installed, which keeps this thread passing straight through.
    HoldingBuf::Local().owner = g_buf;
}

void PluginOutput::FlushDue(Clock::time_point at)
{
    HoldingBuf::Held& h = HoldingBuf::Local();
    if (!h.text.empty() && at - h.since >= EventSink::kHold)
        h.WriteOut();
}

void PluginOutput::Flush() { HoldingBuf::Local().WriteOut(); }

} // namespace gateway
