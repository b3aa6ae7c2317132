// The delivery ledger alone: sequences of what the link does and what the
// library reports (publish, done, session end, reconnect), and who then has
// which row.

#include <cctype>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/north/DeliveryLedger.h"

using gateway::north::DeliveryLedger;
using Verdict = DeliveryLedger::Backlog;

namespace {

// One step a line: "begin", "end", "row MID ROW" (a live round sent),
// "backlog MID ROW", "kept MID TOPIC", "done MID", "live ROW [DEVICE]" (a live
// round of the device, 1 unless given, reached the link), "mark" (the delivered rows handed to the history).
void Play(DeliveryLedger& l, const std::vector<std::string>& steps, std::vector<int64_t>* marked)
{
    for (const std::string& step : steps) {
        std::istringstream in(step);
        std::string what;
        int mid = 0;
        in >> what;
        if (what == "begin") {
            l.Begin();
        } else if (what == "end") {
            l.End();
        } else if (what == "row" || what == "backlog") {
            int64_t row = 0;
            in >> mid >> row;
            l.Sent(mid, row, what == "backlog");
        } else if (what == "kept") {
            std::string topic;
            in >> mid >> topic;
            l.Sent(mid, DeliveryLedger::Message{topic, "p", false});
        } else if (what == "done") {
            in >> mid;
            l.Done(mid);
        } else if (what == "live") {
            int64_t row = 0;
            uint32_t device = 1;
            in >> row >> device;
            l.SeenLive(device, row);
        } else if (what == "mark") {
            for (int64_t r : l.TakeDelivered())
                marked->push_back(r);
        } else {
            FAIL() << "unknown step " << step;
        }
    }
    for (int64_t r : l.TakeDelivered())
        marked->push_back(r);
}

struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<int64_t> delivered;  // handed to the history, in order
    std::set<int64_t> in_flight;     // of rows 1..20
    uint64_t given_up;
};

const Case kCases[] = {
    {"acknowledged rows are delivered once each", {"begin", "row 1 10", "row 2 11", "done 2", "done 1", "done 1"},
     {11, 10}, {}, 0},
    {"an id the session never sent changes nothing", {"begin", "row 1 10", "done 7"}, {}, {10}, 0},
    // QoS 0: the library reports the message written right after it was noted.
    {"written at once", {"begin", "row 1 10", "done 1", "row 2 11", "done 2"}, {10, 11}, {}, 0},
    // However long the broker takes, a live session's message stays in flight.
    {"no give-up inside a session", {"begin", "row 1 10", "row 2 11", "done 2"}, {11}, {10}, 0},
    {"a session that ends gives its rows up", {"begin", "row 1 10", "backlog 2 11", "done 2", "end"},
     {11}, {}, 1},
    // The new session's library counts ids afresh: the old session's done
    // for id 1 (a PUBCOMP for a PUBREL resent) must not mark row 10.
    {"an id of the last session marks nothing", {"begin", "row 1 10", "end", "begin", "done 1"}, {}, {}, 1},
    {"an id used again marks the new row", {"begin", "row 1 10", "end", "begin", "row 1 12", "done 1"},
     {12}, {}, 1},
    {"a begin without an end ends the session", {"begin", "row 1 10", "begin", "done 1"}, {}, {}, 1},
    {"nothing is in flight without a session", {"row 1 10", "done 1"}, {}, {}, 0},
    // Two messages with one row id (a round sent live and from the backlog):
    // in flight until both are done, delivered once.
    {"one row in two messages", {"begin", "row 1 10", "backlog 2 10", "done 1"}, {10}, {10}, 0},
    {"one row in two messages, both done", {"begin", "row 1 10", "backlog 2 10", "done 2", "done 1"},
     {10}, {}, 0},
    {"marked between acknowledgements", {"begin", "row 1 10", "done 1", "mark", "row 2 11", "done 2"},
     {10, 11}, {}, 0},
    {"an id still in flight taken again replaces its row", {"begin", "row 1 10", "row 1 11", "done 1"},
     {11}, {}, 0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Sequences : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(Sequences, LeaveEachRowWithOneOwner)
{
    const Case& c = GetParam();
    DeliveryLedger l;
    std::vector<int64_t> marked;
    Play(l, c.steps, &marked);
    EXPECT_EQ(marked, c.delivered);
    std::set<int64_t> in_flight;
    for (int64_t r = 1; r <= 20; ++r)
        if (l.InFlight(r))
            in_flight.insert(r);
    EXPECT_EQ(in_flight, c.in_flight);
    EXPECT_EQ(l.GivenUp(), c.given_up);
    EXPECT_EQ(l.Acknowledged(), c.delivered.size());
}

INSTANTIATE_TEST_SUITE_P(Ledger, Sequences, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// What the backlog scan does with each undelivered row it reads.
TEST(Ledger, TheBacklogSendsWhatNobodyHasAndLeavesThisRunsNewRowsToTheirLiveRounds)
{
    const auto t0 = DeliveryLedger::Clock::now();
    DeliveryLedger l;
    l.OwnRowsFrom(100);
    std::vector<int64_t> marked;
    Play(l, {"begin", "live 101", "row 1 101", "live 105", "row 2 105", "done 2", "backlog 3 50"},
        &marked);
    ASSERT_EQ(marked, std::vector<int64_t>{105}); // taken: now the history's
    Play(l, {"live 104", "row 4 104", "done 4"}, &marked); // acknowledged and taken
    const std::vector<std::pair<int64_t, Verdict>> verdicts = {
        {49, Verdict::Send},  // an earlier run's row
        {50, Verdict::Skip},  // in flight from the backlog
        {99, Verdict::Send},
        {101, Verdict::Skip}, // in flight live
        {102, Verdict::Send}, // below the device's newest live round: its own was not sent (an outage)
        {105, Verdict::Send}, // acknowledged and handed to the history
        {106, Verdict::Wait}, // its live round is still to come
    };
    l.NewScan();
    for (const auto& [row, v] : verdicts)
        EXPECT_EQ(l.ForBacklog(row, 1, t0), v) << "row " << row;
    // 104 is acknowledged but the history has not been told yet.
    DeliveryLedger m;
    m.OwnRowsFrom(100);
    m.Begin();
    m.SeenLive(1, 104);
    m.Sent(4, 104, false);
    m.Done(4);
    EXPECT_EQ(m.ForBacklog(104, 1, t0), Verdict::Skip);
    EXPECT_EQ(m.TakeDelivered(), std::vector<int64_t>{104});
    EXPECT_EQ(m.ForBacklog(104, 1, t0), Verdict::Send);
    // A session that ends hands its rows back to the scan.
    m.Sent(5, 103, false);
    EXPECT_EQ(m.ForBacklog(103, 1, t0), Verdict::Skip);
    m.End();
    EXPECT_EQ(m.ForBacklog(103, 1, t0), Verdict::Send);
}

// A port stores its round's row a moment before the round's values reach
// the link, so another port's newer round can come first. The row waits for
// its own round, which goes live; only a round that never comes lets the
// backlog send it.
TEST(Ledger, ARowWaitsForItsOwnDevicesLiveRoundNotAnothersNewerOne)
{
    using std::chrono::milliseconds;
    const auto t0 = DeliveryLedger::Clock::now();
    const auto wait = DeliveryLedger::kLiveWait;
    DeliveryLedger l;
    l.OwnRowsFrom(100);
    l.Begin();
    l.SeenLive(1, 100);
    l.SeenLive(2, 102); // device 1's row 101 is stored, its values on the way
    l.NewScan();
    EXPECT_EQ(l.ForBacklog(101, 1, t0), Verdict::Wait);
    EXPECT_EQ(l.ForBacklog(102, 2, t0), Verdict::Send); // seen, not sent: an outage's
    EXPECT_EQ(l.ForBacklog(103, 2, t0), Verdict::Wait);
    l.SeenLive(1, 101); // and goes live
    l.Sent(1, 101, false);
    EXPECT_EQ(l.ForBacklog(101, 1, t0 + wait), Verdict::Skip);

    // Row 103's round never comes: the backlog sends it once it has waited,
    // in this scan or a later one; a row met first late waits its own time.
    l.NewScan();
    EXPECT_EQ(l.ForBacklog(103, 2, t0 + wait - milliseconds(1)), Verdict::Wait);
    EXPECT_EQ(l.ForBacklog(104, 2, t0 + wait), Verdict::Wait);
    l.NewScan();
    EXPECT_EQ(l.ForBacklog(103, 2, t0 + wait), Verdict::Send);
    EXPECT_EQ(l.ForBacklog(104, 2, t0 + wait), Verdict::Wait);
    EXPECT_EQ(l.ForBacklog(104, 2, t0 + 2 * wait), Verdict::Send);
    // A row a scan did not meet (delivered meanwhile) is forgotten: met
    // again later, it waits afresh.
    EXPECT_EQ(l.ForBacklog(105, 2, t0), Verdict::Wait);
    l.NewScan();
    l.NewScan();
    EXPECT_EQ(l.ForBacklog(105, 2, t0 + wait), Verdict::Wait);
}

TEST(Ledger, KeptMessagesOfAnEndedSessionComeBackInTheOrderSent)
{
    DeliveryLedger l;
    std::vector<int64_t> marked;
    Play(l, {"begin", "kept 9 a", "kept 3 b", "kept 5 c", "kept 1 d", "done 3", "end"}, &marked);
    std::vector<std::string> topics;
    for (const auto& m : l.TakeResend())
        topics.push_back(m.topic);
    EXPECT_EQ(topics, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_TRUE(l.TakeResend().empty());
    EXPECT_TRUE(marked.empty());
    EXPECT_EQ(l.GivenUp(), 0u); // no rows among them
}

TEST(Ledger, BacklogMessagesInFlightAreCountedPerSession)
{
    DeliveryLedger l;
    l.Begin();
    l.Sent(1, 10, true);
    l.Sent(2, 11, true);
    l.Sent(3, 12, false);
    l.Sent(4, -1, true); // no row: nothing to count
    EXPECT_EQ(l.BacklogInFlight(), 2u);
    EXPECT_EQ(l.InFlight(), 4u);
    l.Done(1);
    EXPECT_EQ(l.BacklogInFlight(), 1u);
    l.Sent(2, 13, false); // id 2 taken again: its backlog row is gone
    EXPECT_EQ(l.BacklogInFlight(), 0u);
    l.End();
    EXPECT_EQ(l.InFlight(), 0u);
    EXPECT_EQ(l.GivenUp(), 2u); // 12 and 13
}
