/*
 * Runs run_task_http and http_get against real loopback sockets, while FakeTiming takes the pauses
 * between attempts, so even sixty retries cost no real waiting. LoopbackServer answers the
 * ordinary requests and counts them by target, which lets a test tell retries from redirects.
 * Tests of silent or stalling peers open a bare socket with silent_listener and play the server by
 * hand. The servers' own delays pass in real time, so those tests set time-outs to suit. Each test
 * gets a new server, clock, options and cancel event.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "http_get.h"
#include "task_fakes.h"
#include "task_list.h"

namespace {

using namespace std::chrono_literals;

// A loopback HTTP server with scripted answers that counts the requests it
// gets per target (the request line's path as sent, before decoding).
class LoopbackServer {
public:
    LoopbackServer() {
        auto counted = [this](auto handler) {
            return [this, handler](const httplib::Request& req, httplib::Response& res) {
                {
                    // Handlers run on the server's threads while the test thread reads the counts.
                    // The inner block ends the lock before the handler is called.
                    std::lock_guard lock(mutex_);
                    ++counts_[req.target];
                }
                handler(req, res);
            };
        };
        server_.Get("/ok", counted([](const auto&, auto& res) { res.set_content("fine", "text/plain"); }));
        server_.Get("/missing", counted([](const auto&, auto& res) { res.status = 404; }));
        server_.Get("/busy", counted([](const auto&, auto& res) { res.status = 503; }));
        server_.Get("/moved", counted([](const auto&, auto& res) { res.set_redirect("/ok"); }));
        server_.Get("/moved-missing", counted([](const auto&, auto& res) { res.set_redirect("/missing"); }));
        // Captures this because port_ is still 0 at this point; the handler reads it when a
        // request arrives, after the bind.
        server_.Get("/to-ftp", counted([this](const auto&, auto& res) {
                        res.set_redirect("ftp://127.0.0.1:" + std::to_string(port_) + "/file");
                    }));
        server_.Get("/to-file", counted([](const auto&, auto& res) { res.set_redirect("file:///etc/passwd"); }));
        server_.Get("/a b", counted([](const auto&, auto& res) { res.set_content("blank", "text/plain"); }));
        // One byte every 1.5 s, four in all: slow, but never silent for long.
        server_.Get("/trickle", counted([](const auto&, auto& res) {
                        // offset is the number of bytes sent so far. Offsets 0 to 3 each sleep and
                        // send one byte, and offset 4 ends the body, about 6 s after the start.
                        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                            if (offset >= 4) {
                                sink.done();
                                return true;
                            }
                            std::this_thread::sleep_for(1500ms);
                            return sink.write("x", 1);
                        });
                    }));
        // Binding before the thread starts makes port_ known to url() and the handlers without a
        // lock. The wait that follows keeps a short test from calling stop() before the server has
        // begun to listen.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LoopbackServer() {
        // stop() makes listen_after_bind return; without it the join would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int count(const std::string& target) {
        std::lock_guard lock(mutex_);
        // For a target not yet requested, operator[] inserts and returns 0.
        return counts_[target];
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// A port on which nobody listens.
int closed_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the initialiser, so the kernel picks a free one and getsockname
    // reads it back. Once the socket is closed, connecting to that port is refused.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A loopback socket that listens but never accepts or answers: (socket,
// port), or (-1, 0).
std::pair<int, int> silent_listener() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The chain stops at the first failure. After listen the kernel completes connections itself,
    // so a client can connect and send before any accept.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) close(s);
        return {-1, 0};
    }
    return {s, ntohs(a.sin_port)};
}

// Gives each test three attempts, enough to show a retry; tests that need the default or a single
// attempt set their own number. options holds a pointer to timing, so timing has to outlive every
// use of options.
class TaskHttp : public ::testing::Test {
protected:
    TaskHttp() {
        options.timing = &timing;
        options.http_attempts = 3;
    }
    std::string run(const std::string& url) { return task_list::run_task_http(url, cancel, options); }

    LoopbackServer server;
    taskfake::FakeTiming timing;
    task_list::RunnerOptions options;
    task_list::CancelEvent cancel;
};

TEST_F(TaskHttp, SuccessNeedsOneRequest) {
    EXPECT_EQ(run(server.url("/ok")), "");
    EXPECT_EQ(server.count("/ok"), 1);
    EXPECT_TRUE(timing.sleeps.empty());
}

TEST_F(TaskHttp, ErrorStatusIsRetriedSixtyTimesWithAPauseAfterEach) {
    options.http_attempts = task_list::RunnerOptions{}.http_attempts;
    EXPECT_EQ(run(server.url("/missing")), "404 Client Error: Not Found for url: " + server.url("/missing"));
    EXPECT_EQ(server.count("/missing"), 60);
    // Sixty attempts give sixty pauses, so one follows the last failure too.
    EXPECT_EQ(timing.sleeps, std::vector<std::chrono::nanoseconds>(60, 1s));
}

TEST_F(TaskHttp, ServerErrorText) {
    EXPECT_EQ(run(server.url("/busy")), "503 Server Error: Service Unavailable for url: " + server.url("/busy"));
    EXPECT_EQ(server.count("/busy"), 3);
}

TEST_F(TaskHttp, RedirectsAreFollowedAndTheFinalUrlIsReported) {
    EXPECT_EQ(run(server.url("/moved")), "");
    EXPECT_EQ(server.count("/moved"), 1);
    EXPECT_EQ(server.count("/ok"), 1);
    EXPECT_EQ(run(server.url("/moved-missing")), "404 Client Error: Not Found for url: " + server.url("/missing"));
}

TEST_F(TaskHttp, OnlyHttpAndHttpsAreFetched) {
    // The redirect itself is answered, and following it fails, so each of the three attempts asks
    // the server once. The direct calls below check the same rule without a redirect.
    for (const char* path : {"/to-ftp", "/to-file"}) {
        const std::string error = run(server.url(path));
        EXPECT_NE(error, "") << path;
        EXPECT_EQ(server.count(path), 3) << path;
    }
    EXPECT_NE(http_get::get("file:///etc/passwd"), "");
    EXPECT_NE(http_get::get("ftp://127.0.0.1/x"), "");
}

TEST_F(TaskHttp, RefusedConnectionIsRetriedAndDescribed) {
    const std::string error = run("http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
    EXPECT_EQ(timing.sleeps.size(), 3u);
}

TEST_F(TaskHttp, BlanksAreEncodedAndEscapesKept) {
    // A blank becomes %20, while an escape already present isn't encoded again to %2520. Both
    // calls thus send the same target, which is counted twice.
    EXPECT_EQ(run(server.url("/a b")), "");
    EXPECT_EQ(run(server.url("/a%20b")), "");
    EXPECT_EQ(server.count("/a%20b"), 2);
    EXPECT_EQ(http_get::encode_url("http://h:1/p q?x=1 2&y=%41\"<>"), "http://h:1/p%20q?x=1%202&y=%41%22%3C%3E");
    EXPECT_EQ(http_get::encode_url("http://h/\xC3\xBC"), "http://h/%C3%BC");
    EXPECT_EQ(http_get::encode_url("http://host"), "http://host");
}

TEST_F(TaskHttp, CancelStopsBeforeTheNextAttempt) {
    cancel.set();
    EXPECT_EQ(run(server.url("/missing")), "");
    EXPECT_EQ(server.count("/missing"), 0);

    // A second event is needed because cancel is already set. Here the first attempt fails, the
    // pause sets later, and no second attempt follows.
    task_list::CancelEvent later;
    timing.on_sleep = [&later] { later.set(); };
    EXPECT_EQ(task_list::run_task_http(server.url("/missing"), later, options), "");
    EXPECT_EQ(server.count("/missing"), 1);
    EXPECT_EQ(timing.sleeps, std::vector<std::chrono::nanoseconds>{1s});
}

TEST_F(TaskHttp, SilentServerTimesOut) {
    // Accepts connections (the kernel does) but never answers.
    const auto [s, port] = silent_listener();
    ASSERT_GE(s, 0);
    options.http_attempts = 1;
    options.http_timeout = 1s;
    const std::string error = run("http://127.0.0.1:" + std::to_string(port) + "/");
    close(s);
    EXPECT_NE(error, "");
}

TEST_F(TaskHttp, SlowButSteadyServerSucceeds) {
    // The limit is on each wait for data, not on the average speed.
    options.http_attempts = 1;
    // Longer than one gap of 1.5 s but shorter than the whole body of about 6 s, so a limit on
    // total time would fail.
    options.http_timeout = 3s;
    EXPECT_EQ(run(server.url("/trickle")), "");
    EXPECT_EQ(server.count("/trickle"), 1);
}

TEST_F(TaskHttp, SlowHeaderLineSucceeds) {
    // Each piece arrives well within the time-out, but one header line takes
    // longer than the time-out to be complete.
    const auto [s, port] = silent_listener();
    ASSERT_GE(s, 0);
    std::thread server([s = s] {
        const int conn = accept(s, nullptr, nullptr);
        if (conn < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        bool first = true;
        // The X-Slow line starts in the first piece and ends in the fourth, three pauses later:
        // 4.5 s against a time-out of 3 s. Content-Length: 0 then completes the answer.
        for (const std::string piece : {"HTTP/1.1 200 OK\r\nX-Slow: a", "b", "c", "\r\nContent-Length: 0\r\n\r\n"}) {
            if (!first) std::this_thread::sleep_for(1500ms);
            first = false;
            // With MSG_NOSIGNAL, writing to a connection the client has closed gives an error
            // instead of a SIGPIPE that would end the test program.
            send(conn, piece.data(), piece.size(), MSG_NOSIGNAL);
        }
        close(conn);
    });
    options.http_attempts = 1;
    options.http_timeout = 3s;
    EXPECT_EQ(run("http://127.0.0.1:" + std::to_string(port) + "/"), "");
    server.join();
    close(s);
}

TEST_F(TaskHttp, CancelEndsTheAttemptInProgress) {
    // A server that accepts but never answers, and a wait for data far longer
    // than the test may take: only the cancel can end the attempt.
    const auto [s, port] = silent_listener();
    ASSERT_GE(s, 0);
    options.http_timeout = 30s;
    int conn = -1;
    std::thread canceller([this, s = s, &conn] {
        // Once the request's connection is there, cancel; the connection stays
        // open until the attempt has ended.
        conn = accept(s, nullptr, nullptr);
        cancel.set();
    });
    // run_task_http turns a cancelled attempt into an empty string, whereas http_get::get, called
    // directly below, returns "Cancelled".
    EXPECT_EQ(run("http://127.0.0.1:" + std::to_string(port) + "/"), "");
    canceller.join();
    if (conn >= 0) close(conn);
    close(s);
    EXPECT_TRUE(timing.sleeps.empty());
    EXPECT_EQ(http_get::get("http://127.0.0.1:1/", {std::chrono::seconds(5), [] { return true; }}), "Cancelled");
}

TEST_F(TaskHttp, NulByteInTheHostIsRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; a plain literal would be cut there and the case
    // would vanish.
    EXPECT_EQ(http_get::get("http://127.0.0.1\0.example/"s), "Invalid URL: embedded null byte");
}

}  // namespace
