// HTTP GET for tasks: one request through libcurl's easy interface.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace http_get {

// Initialises libcurl for the whole program; later calls do nothing. get()
// calls it too, but the program calls it at start, before other threads run.
void global_init();

struct Options {
    // Time-out for making the connection and for each wait for data: the
    // request fails when no byte arrives for this long, however slowly the
    // bytes come otherwise.
    std::chrono::milliseconds timeout{5000};
    // Asked about once a second while the request runs (may be empty); true
    // ends the request at once with the text "Cancelled".
    std::function<bool()> cancelled;
};

// Fetches url once and drops the body. Only http and https are allowed,
// also for redirects, which are followed; server certificates are verified.
// Characters that a URL may not hold (blanks, control and non-ASCII bytes)
// are percent-encoded after the host; existing percent escapes stay.
// Returns the empty text when a response without an error status arrived,
// otherwise the failure's description: for a status of 400 to 599
// "<status> Client Error: <reason> for url: <url>" (or "Server Error" from
// 500 on), with the reason phrase of the final status line and the final URL.
std::string get(const std::string& url, const Options& options = {});

// The URL with the characters that a URL may not hold percent-encoded in
// the part after the scheme and host.
std::string encode_url(const std::string& url);

}  // namespace http_get
