#include "http_get.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "number_text.h"

namespace http_get {
namespace {

using Clock = std::chrono::steady_clock;

struct Response {
    long status = 0;
    std::string reason;
    // When a byte last arrived (or the connection was made): the wait for
    // data is timed from here.
    Clock::time_point last_data = Clock::now();
    Clock::duration timeout{};
    const std::function<bool()>* cancelled = nullptr;
    // The request's open sockets, for what the kernel knows of them.
    std::vector<curl_socket_t> sockets;
    bool timed_out = false;
    bool was_cancelled = false;
};

// How long ago one of the request's connections last received any byte,
// as the kernel tells it; nullopt when it cannot be told.
std::optional<Clock::duration> since_last_receive(const Response& r) {
    std::optional<Clock::duration> shortest;
#if defined(__linux__)
    for (const curl_socket_t sock : r.sockets) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv ||
            info.tcpi_state != TCP_ESTABLISHED) {
            continue;
        }
        const Clock::duration idle = std::chrono::milliseconds(info.tcpi_last_data_recv);
        if (!shortest || idle < *shortest) shortest = idle;
    }
#else
    (void)r;
#endif
    return shortest;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t sock = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (sock != CURL_SOCKET_BAD) static_cast<Response*>(user)->sockets.push_back(sock);
    return sock;
}

int on_close_socket(void* user, curl_socket_t sock) {
    std::erase(static_cast<Response*>(user)->sockets, sock);
    return ::close(sock);
}

// Called by libcurl about once a second and whenever data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* r = static_cast<Response*>(user);
    if (*r->cancelled && (*r->cancelled)()) {
        r->was_cancelled = true;
        return 1;
    }
    const auto now = Clock::now();
    if (now - r->last_data > r->timeout) {
        // The bytes of a header line reach no callback until the line is
        // complete: a line that trickles in is data all the same.
        if (const auto idle = since_last_receive(*r); idle && *idle <= r->timeout) {
            r->last_data = now - *idle;
            return 0;
        }
        r->timed_out = true;
        return 1;
    }
    return 0;
}

// The connection is made and the request is about to be sent.
int on_connected(void* user, char*, char*, int, int) {
    static_cast<Response*>(user)->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Keeps the reason phrase of the most recent status line ("HTTP/1.1 404 Not
// Found"); a redirect or an interim response is followed by another one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    std::string_view line(data, n);
    auto* r = static_cast<Response*>(user);
    r->last_data = Clock::now();
    if (line.starts_with("HTTP/")) {
        r->reason.clear();
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        const size_t sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            const size_t sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) r->reason = std::string(line.substr(sp2 + 1));
        }
    }
    return n;
}

size_t on_body(char*, size_t size, size_t count, void* user) {
    static_cast<Response*>(user)->last_data = Clock::now();
    return size * count;
}

bool must_encode(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not be initialised");
    });
}

std::string encode_url(const std::string& url) {
    size_t start = 0;
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        start = url.find_first_of("/?#", scheme + 3);
        if (start == std::string::npos) return url;
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out(url, 0, start);
    for (size_t i = start; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (must_encode(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string get(const std::string& url, const Options& options) {
    global_init();
    // Both outlive the handle, whose clean-up closes its sockets through
    // on_close_socket.
    Response response;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return "Cannot create an HTTP request";
    CURL* c = curl.get();
    const std::string encoded = encode_url(url);
    // libcurl takes the URL as a C string: a NUL byte would end it early.
    if (encoded.find('\0') != std::string::npos) return "Invalid URL: embedded null byte";
    response.timeout = options.timeout;
    response.cancelled = &options.cancelled;
    const long timeout_ms = static_cast<long>(options.timeout.count());

    curl_easy_setopt(c, CURLOPT_URL, encoded.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // HTTP/1.1 also over TLS: an HTTP/2 status line has no reason phrase, and
    // the error text needs it.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // No byte for the whole time-out: the wait for data has timed out. The
    // progress callback measures it, and ends the request on a cancel.
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &response);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &response);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &response);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &response);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);

    response.last_data = Clock::now();
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && response.was_cancelled) return "Cancelled";
    if (rc == CURLE_ABORTED_BY_CALLBACK && response.timed_out) {
        return "Read timed out: no data from " + encoded + " for " + numtext::repr(options.timeout.count() / 1000.0) +
               " seconds";
    }
    if (rc != CURLE_OK) return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status >= 400 && response.status <= 599) {
        char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        return std::to_string(response.status) + (response.status < 500 ? " Client Error: " : " Server Error: ") +
               response.reason + " for url: " + (effective ? effective : encoded);
    }
    return "";
}

}  // namespace http_get
