/*
 * Checks the task list's line language and the exact order of events that run_tasks sends to its
 * sink. The fixture passes lines, conditions and a path to run_tasks together with a recording
 * sink, a scripted executor and a fake clock, so no program starts, no request is sent and no time
 * is really spent. Tests then compare the events, the executor's calls and the number of 0.1 s
 * sleeps. The condition and placeholder functions are also called directly, with tables of inputs.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "task_fakes.h"
#include "task_list.h"

namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using Lines = std::vector<std::string>;

const std::string kEllipsis = "\xE2\x80\xA6";

class TaskWorker : public ::testing::Test {
protected:
    // Returns everything the sink has recorded so far, not just this run's events. A test that
    // calls it in a loop must clear sink.events, and executor.calls or timing.sleeps where it
    // checks them.
    Events run(Lines lines, Lines conditions = {"manual"}, std::string path = "") {
        task_list::TaskRun r{std::move(lines), std::move(conditions), std::move(path)};
        task_list::run_tasks(r, cancel, sink, executor, timing);
        return sink.events;
    }
    // Number of 0.1 s steps slept so far.
    size_t steps() const {
        // Also checks that each sleep lasted 0.1 s, since the count would otherwise say nothing
        // about the time passed.
        for (auto d : timing.sleeps) EXPECT_EQ(d, 100ms);
        return timing.sleeps.size();
    }

    taskfake::RecordingSink sink;
    taskfake::FakeTiming timing;
    taskfake::ScriptedExecutor executor;
    task_list::CancelEvent cancel;
};

TEST_F(TaskWorker, EmptyListOnlyFinishes) {
    EXPECT_EQ(run({}), (Events{"finished:ok"}));
    EXPECT_EQ(steps(), 0u);
}

// The number in a ui event is the line's index from 0, and the gauge is set to that index plus one
// after the task. The condition at index 0 and the comment at index 2 set no gauge but still
// count, so the values go 1, 2, 3, 4.
TEST_F(TaskWorker, GaugeLabelAndLogOverConditionCommandCommentCommand) {
    EXPECT_EQ(run({"%if manual", "first --x", "%rem note", "second"}),
              (Events{"log:IF expression met: manual", "ui:first --x|1", "log:Starting: first --x", "log:Completed",
                      "gauge:2", "ui:second|3", "log:Starting: second", "log:Completed", "gauge:4", "finished:ok"}));
    EXPECT_EQ(executor.calls, (Lines{"cmd:first --x", "cmd:second"}));
    EXPECT_EQ(steps(), 10u);  // a 0.5 s pause after each task
}

TEST_F(TaskWorker, WhiteSpaceAroundLinesIsIgnored) {
    // Besides ASCII blanks and line ends, the UTF-8 no-break space (C2 A0) and ideographic space
    // (E3 80 80) are trimmed.
    EXPECT_EQ(run({" \t%if manual \t\r\n", "\xC2\xA0 prog a \xE3\x80\x80"}),
              (Events{"log:IF expression met: manual", "ui:prog a|1", "log:Starting: prog a", "log:Completed",
                      "gauge:2", "finished:ok"}));
}

struct ConditionCase {
    const char* expression;
    Lines conditions;
    bool met;
};

// Words are joined by an implied "and", and case matters. "or" is no operator: "manual or success"
// fails with both conditions present because "or" is not one of them, while "or" alone is met when
// a condition has that name. Two blanks in a row make an expression unmet, as does an empty
// expression. Two "not" cancel out, and a trailing "not" changes nothing: "manual not" still needs
// manual.
TEST(TaskCondition, Expressions) {
    const ConditionCase cases[] = {
        {"manual", {"manual"}, true},
        {"manual", {"schedule"}, false},
        {"not manual", {"manual"}, false},
        {"not manual", {"schedule"}, true},
        {"manual success", {"manual", "success"}, true},
        {"manual and success", {"manual", "success"}, true},
        {"manual success", {"manual"}, false},
        {"manual and success", {"manual"}, false},
        {"manual or success", {"manual", "success"}, false},
        {"or", {"or"}, true},
        {"manual  success", {"manual", "success"}, false},
        {"manual \t success", {"manual", "success"}, false},
        {"manual not", {"manual"}, true},
        {"manual not", {}, false},
        {"not", {}, true},
        {"and", {}, true},
        {"", {"manual"}, false},
        {"not not manual", {"manual"}, true},
        {"not not manual", {}, false},
        {"not and", {"manual"}, true},
        {"Manual", {"manual"}, false},
        {"NOT manual", {"manual"}, false},
        {"manual AND success", {"manual", "success"}, false},
        {"man\tual", {"man\tual"}, true},
        {"schedule and not success", {"schedule"}, true},
        {"schedule and not success", {"schedule", "success"}, false},
        {"test", {"test"}, true},
    };
    for (const ConditionCase& c : cases)
        EXPECT_EQ(task_list::condition_met(c.expression, c.conditions), c.met) << '"' << c.expression << '"';
}

// The skipped line is never interpreted: a comment is logged as skipped, and the invalid wait
// value causes no error, so the run still ends with finished:ok. The skipped line also moves the
// gauge, to 2 for index 1, and the line after it runs normally.
TEST_F(TaskWorker, UnmetConditionSkipsTheNextLineWhateverItIs) {
    const Lines next_lines[] = {{"prog"}, {"http://host/x"}, {"%rem c"}, {"%wait_seconds=5"}, {"%wait_seconds=x"},
                                {""}};
    for (const Lines& next : next_lines) {
        sink.events.clear();
        executor.calls.clear();
        Lines lines{"%if not manual"};
        lines.insert(lines.end(), next.begin(), next.end());
        lines.push_back("after");
        EXPECT_EQ(run(lines),
                  (Events{"log:IF expression NOT met: not manual (next task skipped)", "log:Skipped: " + next[0],
                          "gauge:2", "ui:after|2", "log:Starting: after", "log:Completed", "gauge:3", "finished:ok"}))
            << next[0];
        EXPECT_EQ(executor.calls, (Lines{"cmd:after"}));
    }
}

// A later condition replaces an earlier one instead of combining with it, so "a" runs after unmet
// then met, and "b" is skipped after met then unmet. The skip covers one line, so "c" runs. An
// unmet condition at the end has nothing to skip and is no error.
TEST_F(TaskWorker, LastConditionLineDecides) {
    run({"%if schedule", "%if manual", "a", "%if manual", "%if schedule", "b", "c", "%if x"});
    EXPECT_EQ(executor.calls, (Lines{"cmd:a", "cmd:c"}));
    EXPECT_EQ(sink.events[sink.events.size() - 2], "log:IF expression NOT met: x (next task skipped)");
    EXPECT_EQ(sink.events.back(), "finished:ok");
}

// Control words need their exact lower-case form, with a plain blank after %if and an equals sign
// after %wait_seconds. Even an empty line becomes a command.
TEST_F(TaskWorker, LinesThatAreNotControlLinesRunAsCommands) {
    run({"%if", "%IF manual", "%if\tmanual", "%wait_seconds", "%REM x", "%re", ""});
    EXPECT_EQ(executor.calls, (Lines{"cmd:%if", "cmd:%IF manual", "cmd:%if\tmanual", "cmd:%wait_seconds", "cmd:%REM x",
                                     "cmd:%re", "cmd:"}));
    EXPECT_EQ(sink.events[sink.events.size() - 5], "ui:|6");
    EXPECT_EQ(sink.events[sink.events.size() - 4], "log:Starting: ");
}

// The prefix %rem is enough, so %remark counts as a comment too.
TEST_F(TaskWorker, CommentsLeaveNoTrace) {
    EXPECT_EQ(run({"%rem", "%remark", "%rem any text", "  %rem"}), (Events{"finished:ok"}));
    EXPECT_EQ(steps(), 0u);
}

TEST_F(TaskWorker, WaitSetsLabelLogsSleepsAndSetsGauge) {
    EXPECT_EQ(run({"%wait_seconds=3"}),
              (Events{"label:Waiting 3 seconds" + kEllipsis, "log:Waiting for 3 seconds", "gauge:1", "finished:ok"}));
    // Three seconds make 30 steps; the 0.5 s pause that follows a task isn't added after a wait.
    EXPECT_EQ(steps(), 30u);
}

TEST_F(TaskWorker, ValidWaitValues) {
    // The label and log show the parsed number, not the text: "+2" and "02" both give 2. A
    // negative value is accepted and shown, but sleeps no time.
    const std::pair<const char*, int> cases[] = {
        {"%wait_seconds= 2", 2}, {"%wait_seconds=+2", 2},  {"%wait_seconds=  +2", 2}, {"%wait_seconds=02", 2},
        {"%wait_seconds=0", 0},  {"%wait_seconds=-5", -5}, {"%wait_seconds=-0", 0},
    };
    for (const auto& [line, n] : cases) {
        sink.events.clear();
        timing.sleeps.clear();
        const std::string text = std::to_string(n);
        EXPECT_EQ(run({"x", line}), (Events{"ui:x|0", "log:Starting: x", "log:Completed", "gauge:1",
                                            "label:Waiting " + text + " seconds" + kEllipsis,
                                            "log:Waiting for " + text + " seconds", "gauge:2", "finished:ok"}))
            << line;
        // The 5 steps are the pause after "x"; a wait of 2 adds 20 and one of -5 adds none.
        EXPECT_EQ(steps(), 5u + 10u * static_cast<unsigned>(std::max(n, 0))) << line;
    }
}

TEST_F(TaskWorker, InvalidWaitValuesAreLoggedAndLeaveTheGauge) {
    // The last two values lie one step beyond either end of the signed 64-bit range.
    const char* cases[] = {"%wait_seconds=1.5",
                           "%wait_seconds=abc",
                           "%wait_seconds=",
                           "%wait_seconds=3=4",
                           "%wait_seconds=+-3",
                           "%wait_seconds=- 3",
                           "%wait_seconds=3 s",
                           "%wait_seconds=0x10",
                           "%wait_seconds=1e3",
                           "%wait_seconds=9223372036854775808",
                           "%wait_seconds=-9223372036854775809"};
    for (const char* line : cases) {
        sink.events.clear();
        EXPECT_EQ(run({line}), (Events{"log:ERROR: Invalid wait task: " + std::string(line), "finished:errors"}))
            << line;
    }
    EXPECT_EQ(steps(), 0u);
}

// The largest 64-bit number of seconds doesn't fit in 64-bit nanoseconds, so the wait can't be
// turned into one duration or deadline of that type. Cancelling at the third sleep shows that it
// is still taken in 0.1 s steps.
TEST_F(TaskWorker, HugeWaitEndsOnCancelWithoutOverflow) {
    timing.on_sleep = [this] {
        if (timing.sleeps.size() == 3) cancel.set();
    };
    EXPECT_EQ(run({"%wait_seconds=9223372036854775807", "never"}),
              (Events{"label:Waiting 9223372036854775807 seconds" + kEllipsis,
                      "log:Waiting for 9223372036854775807 seconds", "gauge:1", "finished:ok"}));
    EXPECT_EQ(steps(), 3u);
    EXPECT_TRUE(executor.calls.empty());
}

TEST_F(TaskWorker, PlaceholderQuotedForCommandsAndPlainForUrls) {
    run({"prog %f% --out=%f%", "http://host/get?f=%f%", "%f%", "HTTP://host/%f%"}, {"manual"}, "/rec dir/it's.wav");
    EXPECT_EQ(executor.calls, (Lines{"cmd:prog '/rec dir/it'\"'\"'s.wav' --out='/rec dir/it'\"'\"'s.wav'",
                                     "http:http://host/get?f=/rec dir/it's.wav", "cmd:'/rec dir/it'\"'\"'s.wav'",
                                     "cmd:HTTP://host/'/rec dir/it'\"'\"'s.wav'"}));
    EXPECT_EQ(sink.events[1], "log:Starting: prog /rec dir/it's.wav --out=/rec dir/it's.wav");
    EXPECT_EQ(sink.events[0], "ui:prog /rec dir/it's.wav --out=/rec dir/it's.wav|0");
}

TEST_F(TaskWorker, UrlIsRecognisedAfterSubstitution) {
    run({"%f%/status"}, {}, "https://host");
    EXPECT_EQ(executor.calls, (Lines{"http:https://host/status"}));
}

// Inserted text isn't searched again, so a path that itself holds %f% can't grow without end.
// Matching goes from left to right: in "%%f%f%" the match starts at the second percent sign,
// leaving "%", "x" and "f%". An empty path becomes '' in a command, so the program still gets an
// argument.
TEST_F(TaskWorker, PlaceholderIsReplacedInOnePass) {
    EXPECT_EQ(task_list::replace_placeholder("a%f%b%f%%f", "%f%"), "a%f%b%f%%f");
    EXPECT_EQ(task_list::replace_placeholder("%f%%f%", "x"), "xx");
    EXPECT_EQ(task_list::replace_placeholder("%%f%f%", "x"), "%xf%");
    run({"prog %f%"}, {}, "");
    run({"prog %f% %f%"}, {}, "%f%");
    EXPECT_EQ(executor.calls, (Lines{"cmd:prog ''", "cmd:prog %f% %f%"}));
}

TEST_F(TaskWorker, FailedTasksAreLoggedAndTheRunGoesOn) {
    executor.results["cmd:bad"] = "Exit code 3";
    executor.results["http:http://h/x"] = "404 Client Error: Not Found for url: http://h/x";
    EXPECT_EQ(run({"bad", "http://h/x", "good"}),
              (Events{"ui:bad|0", "log:Starting: bad", "log:ERROR: Exit code 3", "gauge:1", "ui:http://h/x|1",
                      "log:Starting: http://h/x", "log:ERROR: 404 Client Error: Not Found for url: http://h/x",
                      "gauge:2", "ui:good|2", "log:Starting: good", "log:Completed", "gauge:3", "finished:errors"}));
}

// The task in progress still gets its result line and gauge value; what is dropped is the pause
// and the next line. Its "Cancelled" result counts as an error.
TEST_F(TaskWorker, CancelDuringATaskEndsThePauseAndTheRun) {
    executor.on_call = [this](const std::string&) { cancel.set(); };
    executor.results["cmd:slow"] = "Cancelled";
    EXPECT_EQ(run({"slow", "next"}),
              (Events{"ui:slow|0", "log:Starting: slow", "log:ERROR: Cancelled", "gauge:1", "finished:errors"}));
    EXPECT_EQ(steps(), 0u);
    EXPECT_EQ(executor.calls, (Lines{"cmd:slow"}));
}

TEST_F(TaskWorker, CancelDuringAWaitSetsTheGaugeAndEndsTheRun) {
    timing.on_sleep = [this] {
        if (timing.sleeps.size() == 5) cancel.set();
    };
    EXPECT_EQ(run({"%wait_seconds=60", "next"}),
              (Events{"label:Waiting 60 seconds" + kEllipsis, "log:Waiting for 60 seconds", "gauge:1", "finished:ok"}));
    EXPECT_EQ(steps(), 5u);
}

TEST_F(TaskWorker, CancelBeforeTheFirstLineRunsNothing) {
    cancel.set();
    EXPECT_EQ(run({"a", "b"}), (Events{"finished:ok"}));
}

class ThrowingExecutor : public task_list::TaskExecutor {
public:
    std::string run_command(const std::string&, const task_list::CancelEvent&) override {
        throw std::runtime_error("boom");
    }
    std::string run_http(const std::string&, const task_list::CancelEvent&) override { return ""; }
};

// An exception from the executor doesn't leave run_tasks. It becomes an error line and the run
// stops there: no gauge, no finished event, and "b" isn't started.
TEST_F(TaskWorker, OwnFailureEndsTheRunWithAnErrorLine) {
    ThrowingExecutor throwing;
    task_list::TaskRun r{{"a", "b"}, {}, ""};
    task_list::run_tasks(r, cancel, sink, throwing, timing);
    EXPECT_EQ(sink.events, (Events{"ui:a|0", "log:Starting: a", "log:ERROR: boom"}));
}

}  // namespace
