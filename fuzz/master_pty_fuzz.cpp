// The RTU master reading arbitrary bytes from a pseudo-terminal through
// libmodbus: each input is the "slave" side's answer to one request of the
// master, which then parses it (and waits for a quiet line after garbage,
// as the port worker does).
//
// Input: a control byte (bits 0-1 request kind: poll, single write,
// multiple write; bit 7 seals the answer with a correct CRC, so the fuzzer
// gets past the checksum), then the answer's bytes.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "gateway/rtu/RtuMaster.h"

namespace {

constexpr int kSlave = 1;
constexpr int kResponseTimeoutMs = 25;
constexpr int kLateGuardMs = 5; // short: each input waits for it after a time-out
constexpr int kRequestWaitMs = 1000;
constexpr size_t kMaxAnswer = 512;

uint16_t crc16(const std::vector<uint8_t>& p)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : p) {
        crc ^= byte;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The far end of the line: waits for the master's request, then writes the
// answer of the current input.
class Responder {
public:
    bool Open()
    {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
            return false;
        char name[128];
        if (::ptsname_r(fd_, name, sizeof name) != 0)
            return false;
        path_ = name;
        hold_ = ::open(name, O_RDWR | O_NOCTTY); // no hang-up between opens
        termios t{};
        if (hold_ < 0 || ::tcgetattr(fd_, &t) != 0)
            return false;
        ::cfmakeraw(&t);
        if (::tcsetattr(fd_, TCSANOW, &t) != 0)
            return false;
        thread_ = std::thread([this] { Run(); });
        thread_.detach(); // lives as long as the process
        return true;
    }

    const std::string& Path() const { return path_; }

    void Arm(std::vector<uint8_t> answer)
    {
        std::lock_guard<std::mutex> lk(mu_);
        answer_ = std::move(answer);
        armed_ = true;
        done_ = false;
        cv_.notify_all();
    }

    void WaitDone()
    {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return done_; });
    }

private:
    void Run()
    {
        for (;;) {
            std::vector<uint8_t> answer;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [this] { return armed_; });
                armed_ = false;
                answer.swap(answer_);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kRequestWaitMs) > 0) {
                uint8_t request[300];
                if (::read(fd_, request, sizeof request) > 0 && !answer.empty() &&
                    ::write(fd_, answer.data(), answer.size()) < 0)
                    std::perror("answer");
            }
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    int hold_ = -1;
    std::string path_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint8_t> answer_;
    bool armed_ = false;
    bool done_ = true;
};

Responder& responder()
{
    static Responder* r = new Responder; // never destroyed: its thread runs to the end
    return *r;
}

gateway::RtuMaster& master()
{
    static gateway::RtuMaster* m = [] {
        ModbusLink link;
        link.port = responder().Path();
        link.baud = 115200;
        link.response_timeout_ms = kResponseTimeoutMs;
        gateway::RtuMasterOptions options;
        options.late_guard_ms = kLateGuardMs;
        return new gateway::RtuMaster(link, options);
    }();
    return *m;
}

ModbusRequest request_of(int kind)
{
    ModbusRequest r;
    r.address = 0;
    if (kind == 0) {
        r.function = 4;
        r.count = 2;
    } else if (kind == 1) {
        r.function = 6;
        r.count = 1;
        r.values = {5};
    } else {
        r.function = 16;
        r.count = 2;
        r.values = {5, 6};
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!responder().Open()) {
        std::perror("pty");
        std::abort();
    }
    std::string error;
    if (!master().Open(&error)) {
        static_cast<void>(std::fprintf(stderr, "open %s: %s\n", responder().Path().c_str(), error.c_str()));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t control = input.U8();
    std::vector<uint8_t> answer = input.Bytes(kMaxAnswer);
    if (control & 0x80) {
        const uint16_t c = crc16(answer);
        answer.push_back(static_cast<uint8_t>(c & 0xFF));
        answer.push_back(static_cast<uint8_t>(c >> 8));
    }
    const ModbusRequest r = request_of(control % 3);
    responder().Arm(answer);
    const gateway::RtuReply reply = master().Transact(kSlave, r);
    if (reply.status == gateway::RtuStatus::kBadCrc || reply.status == gateway::RtuStatus::kMalformed)
        master().Resync();
    responder().WaitDone();

    FUZZ_CHECK(master().IsOpen());
    FUZZ_CHECK(reply.status != gateway::RtuStatus::kLinkLost && reply.status != gateway::RtuStatus::kNotOpen);
    if (reply.status == gateway::RtuStatus::kOk) {
        const size_t want = r.function == 4 ? r.count : r.function == 6 ? 1 : 2;
        FUZZ_CHECK(reply.words.size() == want);
    }
    return 0;
}
