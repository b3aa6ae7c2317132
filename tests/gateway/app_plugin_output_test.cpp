// The plug-in's standard output while the gateway polls: a port worker's
// lines wait for the hold, the others pass at once.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/events/EventSink.h"
#include "gateway/plugin/PluginOutput.h"
#include "support/CoutCapture.h"

using gateway::EventSink;
using gateway::PluginOutput;
using std::chrono::steady_clock;

TEST(PluginOutput, AHoldingThreadsLinesWaitForTheHoldTheOthersPassAtOnce)
{
    if (::isatty(STDOUT_FILENO))
        GTEST_SKIP() << "standard output is a terminal: lines are never held there";
    CoutCapture capture;
    PluginOutput::Install();
    std::cout << "main" << std::endl;
    EXPECT_EQ(capture.Text(), "main\n");

    std::string early, due;
    std::thread worker([&] {
        PluginOutput::HoldThisThread();
        const auto before = steady_clock::now();
        std::cout << "rvSize is 0" << std::endl;
        // The count is the text's length with its newline: 30 characters and the '\n' make 31.
        // This line goes in through write(), the one before through operator<<, and both have to
        // be held.
        std::cout.write("FENTRA_M4::DeviceIoControl 801\n", 31);
        std::cout.flush();
        const auto after = steady_clock::now();
        // Both lines were written between before and after. Counted from before, the hold less 1
        // ms is too early for either; counted from after, the whole hold is over for both, however
        // long the writes took.
        PluginOutput::FlushDue(before + EventSink::kHold - std::chrono::milliseconds(1));
        early = capture.Text();
        PluginOutput::FlushDue(after + EventSink::kHold);
        due = capture.Text();
        std::cout << "last" << std::endl; // left for the thread's end
    });
    worker.join();
    EXPECT_EQ(early, "main\n");
    EXPECT_EQ(due, "main\nrvSize is 0\nFENTRA_M4::DeviceIoControl 801\n");
    EXPECT_EQ(capture.Text(), due + "last\n");

    PluginOutput::Uninstall();
    std::cout << "after" << std::endl; // the old buffer again
    EXPECT_EQ(capture.Text(), due + "last\nafter\n");
}

TEST(PluginOutput, NestedInstallsKeepHoldingUntilTheLastUninstall)
{
    if (::isatty(STDOUT_FILENO))
        GTEST_SKIP() << "standard output is a terminal: lines are never held there";
    CoutCapture capture;
    // The buffer to come back to, read ahead of the first Install(). Two installs and one
    // uninstall leave one install open, so std::cout must still have a different buffer then.
    std::streambuf* const plain = std::cout.rdbuf();
    PluginOutput::Install();
    PluginOutput::Install();
    PluginOutput::Uninstall();
    EXPECT_NE(std::cout.rdbuf(), plain);
    PluginOutput::Uninstall();
    EXPECT_EQ(std::cout.rdbuf(), plain);
    PluginOutput::Uninstall(); // one too many: nothing changes
    EXPECT_EQ(std::cout.rdbuf(), plain);
}
