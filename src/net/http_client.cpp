/*
 * Sends HTTP requests for coroutines over one libcurl multi handle that a single thread per client
 * drives. The sending side builds a Transfer with its easy handle, queues it under a mutex and
 * wakes that thread, which adds it to the multi handle, collects its head and body through
 * callbacks and posts the result back to the sender's executor. Cancellation and shutdown take the
 * same route: they leave a mark under the mutex, and the client's thread acts on it. A request
 * refused before the head is complete ends as an error; one that breaks off later ends as a
 * response that carries a body error.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// --- messages -------------------------------------------------------------------------------

std::string building_message(const std::string& url) {
    return "error building request for url (" + url + ")";
}
// The texts split by phase: building for a request that is refused as invalid, sending for a
// failure before the final response head, reading for one after it. finish chooses between them.
std::string sending_message(const std::string& url) {
    return "error sending request for url (" + url + ")";
}
std::string reading_message(const std::string& url) {
    return "error reading response body for url (" + url + ")";
}
const char* const kCancelledCause = "request cancelled";
const char* const kShutDownCause = "HTTP client shut down";
const char* const kStoppedCause = "stopped by the response body callback";
std::string over_cap_cause(std::size_t cap) {
    return "response body larger than " + std::to_string(cap) + " bytes";
}
std::string head_timeout_cause(std::chrono::milliseconds limit) {
    return "no response head within " + std::to_string(limit.count()) + " ms";
}

// --- process-wide state ---------------------------------------------------------------------

std::once_flag g_curl_init;

// Runs before the client's multi handle is made. call_once covers several clients being
// constructed on different threads at the same time.
void init_curl() {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_default_ca_mutex;
// Path of a PEM file, not its text; empty means no extra CA.
std::string g_default_extra_ca;  // guarded by g_default_ca_mutex

// The system CA bundle that libcurl would use by itself, read once. An extra CA has to be given
// to libcurl together with it, since a CA blob replaces the bundle file.
const std::string& system_ca_bundle() {
    // The static is filled once, by the first request that has an extra CA; an empty outcome is
    // kept for the rest of the process too.
    static const std::string bundle = [] {
        std::string out;
        CURL* probe = curl_easy_init();
        if (!probe) return out;
        char* path = nullptr;
        // The path belongs to the probe handle, so the file is read before the handle is cleaned
        // up.
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            out = s.str();
        }
        curl_easy_cleanup(probe);
        // The extra CA is appended directly to this text, and its BEGIN line has to start on a
        // line of its own.
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out;
    }();
    return bundle;
}

Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read CA file " + path + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- request checks -------------------------------------------------------------------------

bool is_token_char(unsigned char c) {
    // strchr also finds the terminating NUL of the list, so a zero byte would pass as a token
    // character without the second test.
    if (std::isalnum(c)) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

bool has_line_break(std::string_view s) {
    // The length 3 is given explicitly because the literal holds a NUL, at which a plain C string
    // would end. A NUL counts as a break since the text reaches libcurl as a C string and would be
    // cut there.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

bool is_ip_address(const std::string& text, bool& v6) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
        v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        v6 = true;
        return true;
    }
    return false;
}

// "http://HOST:PORT", "socks5://HOST:PORT" or "socks5h://HOST:PORT", an optional "/" at the end.
Result<void> check_proxy(const std::string& proxy) {
    const auto bad = [&] { return fail("invalid proxy address: " + proxy); };
    auto sep = proxy.find("://");
    if (sep == std::string::npos) return bad();
    std::string scheme = proxy.substr(0, sep);
    if (scheme != "http" && scheme != "socks5" && scheme != "socks5h") return bad();
    std::string rest = proxy.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last colon is taken because a bracketed IPv6 host holds colons itself. An IPv6 host
    // without brackets, or a user name and password before the host, fails the character check
    // further down.
    auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) return bad();
    std::string host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    // At most five digits reach stol, so it can neither throw nor overflow; 99999 passes here and
    // is refused by the range check.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return bad();
    long n = std::stol(port);
    if (n < 1 || n > 65535) return bad();
    if (host.front() == '[') {
        bool v6 = false;
        if (host.back() != ']' || !is_ip_address(host.substr(1, host.size() - 2), v6) || !v6) return bad();
    } else if (!std::all_of(host.begin(), host.end(), [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
               })) {
        return bad();
    }
    return ok();
}

// One CURLOPT_RESOLVE entry: "host:port:addr[,addr]", IPv6 addresses in brackets.
Result<std::string> resolve_entry(const HttpPin& pin) {
    const auto bad = [&](const std::string& why) { return fail("invalid pinned address: " + why); };
    // Colons, commas and brackets separate the parts of an entry, so a host holding one would
    // change what libcurl reads from it.
    if (pin.host.empty() || pin.host.find_first_of(":,[] \t\r\n") != std::string::npos)
        return bad("host \"" + pin.host + "\"");
    if (pin.port == 0) return bad("port 0 for " + pin.host);
    if (pin.addresses.empty()) return bad("no address for " + pin.host);
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
        bool v6 = false;
        if (!is_ip_address(pin.addresses[i], v6)) return bad("\"" + pin.addresses[i] + "\"");
        if (i) entry += ',';
        // Brackets keep the colons of an IPv6 address apart from the entry's own separators.
        entry += v6 ? "[" + pin.addresses[i] + "]" : pin.addresses[i];
    }
    return entry;
}

// Maps libcurl's code to the kind callers act on. finish may still replace the result, when the
// proxy refused CONNECT or one of our callbacks stopped the transfer.
HttpErrorKind classify(CURLcode code, bool via_proxy) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timeout;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return HttpErrorKind::invalid_request;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return HttpErrorKind::proxy;
        case CURLE_COULDNT_CONNECT:
            // With a proxy, the only connection curl opens is the one to the proxy.
            return via_proxy ? HttpErrorKind::proxy : HttpErrorKind::connect;
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpErrorKind::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::tls;
        default:
            return HttpErrorKind::transfer;
    }
}

// For " 12 \r\n" the first kept index is 1 and the last 2, which gives "12". Text of nothing but
// white space gives an empty string.
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Changes ASCII letters only, so the result does not depend on the locale. Header names are stored
// in this form.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string_view to_string(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::invalid_request:
            return "invalid_request";
        case HttpErrorKind::connect:
            return "connect";
        case HttpErrorKind::proxy:
            return "proxy";
        case HttpErrorKind::tls:
            return "tls";
        case HttpErrorKind::timeout:
            return "timeout";
        case HttpErrorKind::cancelled:
            return "cancelled";
        case HttpErrorKind::body_too_large:
            return "body_too_large";
        case HttpErrorKind::stopped:
            return "stopped";
        case HttpErrorKind::transfer:
            return "transfer";
    }
    return "unknown";
}

// Names are compared exactly against the lower-cased stored ones, so a name with a capital finds
// nothing. When a header came several times, the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

// Affects requests configured from now on; a transfer already configured holds its own copy of the
// certificates.
void HttpClient::set_default_extra_ca(std::string pem_file) {
    std::lock_guard lock(g_default_ca_mutex);
    g_default_extra_ca = std::move(pem_file);
}

// Returns a copy, because the string may be replaced as soon as the lock is released.
std::string HttpClient::default_extra_ca() {
    std::lock_guard lock(g_default_ca_mutex);
    return g_default_extra_ca;
}

// --- one transfer ---------------------------------------------------------------------------

namespace {

using Handler = asio::any_completion_handler<void(HttpResult)>;

// Everything one request needs from configure to completion. The sending thread fills it; once it
// is queued it belongs to the client's thread, except for cancel_requested. libcurl keeps pointers
// to the object and to its errbuf, so it lives behind a shared_ptr and must not change its
// address.
struct Transfer {
    CURL* easy = nullptr;
    CURLSH* share = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::string url;
    bool via_proxy = false;
    // The largest body still accepted; a body of exactly this size passes.
    std::size_t max_body = SIZE_MAX;
    // on_chunk and on_head run on the client's thread inside libcurl, so a slow one holds up every
    // other transfer of the client.
    std::function<bool(std::string_view)> on_chunk;
    std::function<bool(int, const std::vector<std::pair<std::string, std::string>>&)> on_head;
    std::chrono::milliseconds head_timeout{0};

    // Taken when send begins to run, so head_time, total_time and the head time-out include the
    // time spent configuring and queueing.
    Clock::time_point start;
    HttpResponse response;
    // Set at the blank line after a final status. From then on a failure is reported as a body
    // error and the head time-out no longer applies.
    bool head_done = false;
    // libcurl reports a callback's refusal only as CURLE_WRITE_ERROR; this keeps the actual reason
    // for finish.
    std::optional<HttpErrorKind> stopped_by_us;  // body_too_large or stopped

    // Boost 1.81's any_completion_handler cannot be move-assigned (it wraps itself endlessly), so
    // it is only ever move-constructed, in place.
    std::optional<Handler> handler;
    asio::any_io_executor executor;  // the caller's; tracked, so its context stays busy until completion
    // Set by whichever thread cancels and read by the client's thread without the mutex, hence
    // atomic.
    std::atomic<bool> cancel_requested{false};
    bool completed = false;  // the client's thread only

    ~Transfer() {
        // The easy handle goes first: it still refers to the share and both lists, and libcurl
        // will not free a share that a handle uses.
        if (easy) curl_easy_cleanup(easy);
        if (share) curl_share_cleanup(share);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
    }

    bool head_overdue(Clock::time_point now) const {
        // A zero limit switches the check off. Reaching the limit exactly counts as overdue, which
        // matches the rounded-up wait in run.
        return head_timeout.count() > 0 && !head_done && now - start >= head_timeout;
    }
};

// libcurl calls this once for each header line, status lines and the closing blank line included.
// Returning anything but n makes it abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an earlier 1xx block is forgotten.
        t->response.headers.clear();
        t->response.status = 0;
        auto sp = line.find(' ');
        if (sp != line.npos) {
            int status = 0;
            size_t i = sp + 1;
            // Reads at most three digits after the first space: "HTTP/1.1 204 No Content" has its
            // space at index 8, and indexes 9 to 11 give 204.
            for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
            t->response.status = status;
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // The blank line after an interim block such as 103 does not end the head; the next status
        // line clears that block and the final one follows.
        if (t->response.status >= 200) {
            t->head_done = true;
            t->response.head_time = Clock::now() - t->start;
            // head_done is already set here, so a refusal by on_head ends as a response with its
            // status, headers and a body error of kind stopped, not as a failed request.
            if (t->on_head && !t->on_head(t->response.status, t->response.headers)) {
                t->stopped_by_us = HttpErrorKind::stopped;
                return 0;
            }
        }
        return n;
    }
    // A line that begins with white space continues the previous header: "a: x" followed by "  y"
    // yields the value "x y".
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
        auto& v = t->response.headers.back().second;
        auto more = trim(line);
        if (!more.empty()) v += (v.empty() ? "" : " ") + more;
        return n;
    }
    auto colon = line.find(':');
    if (colon == line.npos) return n;
    t->response.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Counted before the check, so body_bytes includes the chunk that crosses the cap while body
    // does not. With a cap of 10 and chunks of 6 and 5 bytes, body_bytes is 11, body holds 6 bytes
    // and the transfer stops.
    t->response.body_bytes += n;
    if (t->response.body_bytes > t->max_body) {
        t->stopped_by_us = HttpErrorKind::body_too_large;
        return CURL_WRITEFUNC_ERROR;
    }
    // With a callback the data goes there alone and response.body stays empty; the cap applies
    // either way.
    if (t->on_chunk) {
        if (!t->on_chunk(std::string_view(data, n))) {
            t->stopped_by_us = HttpErrorKind::stopped;
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        t->response.body.append(data, n);
    }
    return n;
}

// curl_easy_setopt is variadic and converts nothing, so T has to be the exact type the option
// expects: 1L for a long option, not 1.
template <class T>
bool set(CURL* e, CURLoption o, T v) {
    return curl_easy_setopt(e, o, v) == CURLE_OK;
}

// Builds the easy handle. A failure is the cause text of an invalid_request error.
Result<void> configure(Transfer& t, HttpRequest& r) {
    // Plain checks come before any libcurl object exists. A later failure may leave the Transfer
    // half filled, and its destructor frees whatever was made.
    if (r.url.empty()) return fail("empty URL");
    if (!is_token(r.method)) return fail("invalid method \"" + r.method + "\"");
    if (has_line_break(r.user_agent)) return fail("invalid User-Agent");
    if (!r.proxy.empty()) KAVRO_TRY_VOID(check_proxy(r.proxy));

    t.easy = curl_easy_init();
    if (!t.easy) return fail("cannot create a transfer");
    CURL* e = t.easy;
    // Copied rather than moved, since start still needs request.url for its message when a later
    // step fails.
    t.url = r.url;
    t.via_proxy = !r.proxy.empty();
    t.max_body = r.max_body_bytes;
    t.on_chunk = std::move(r.on_chunk);
    t.on_head = std::move(r.on_head);
    t.head_timeout = r.head_timeout;

    // CURLOPT_NOSIGNAL keeps libcurl from using signals, which act on the whole process, in a
    // program with several threads; SIGPIPE is then left to run. Redirects are not followed, so
    // the first final head is the answer the caller gets.
    bool okay = set(e, CURLOPT_URL, r.url.c_str()) && set(e, CURLOPT_PRIVATE, static_cast<void*>(&t)) &&
                set(e, CURLOPT_ERRORBUFFER, t.errbuf) && set(e, CURLOPT_NOSIGNAL, 1L) &&
                set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
                set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
                set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
                set(e, CURLOPT_HEADERFUNCTION, &on_header) &&
                set(e, CURLOPT_HEADERDATA, static_cast<void*>(&t)) &&
                set(e, CURLOPT_WRITEFUNCTION, &on_body) && set(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // A transfer stopped while libcurl still looks its host up (cancelled, timed out, or the client
    // shut down) leaves the lookup's thread to end alone: without this, its removal waits for the
    // resolver, which may never answer, and holds every other transfer and the exit meanwhile.
    okay = okay && set(e, CURLOPT_QUICK_EXIT, 1L);
    if (!okay) return fail("cannot configure the transfer");

    // Without a proxy, the empty proxy plus "no proxy for any host" keeps libcurl away from the
    // environment's proxy variables. With one, an empty exclusion list keeps NO_PROXY out.
    if (r.proxy.empty()) {
        okay = set(e, CURLOPT_PROXY, "") && set(e, CURLOPT_NOPROXY, "*");
    } else {
        // Without CURLOPT_SUPPRESS_CONNECT_HEADERS the proxy's own reply to CONNECT would reach
        // on_header, and its 200 would be taken for the server's head.
        okay = set(e, CURLOPT_PROXY, r.proxy.c_str()) && set(e, CURLOPT_NOPROXY, "") &&
               set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (!okay) return fail("invalid proxy address: " + r.proxy);

    // Zero leaves libcurl's default in place: no limit on the whole request, 300 seconds for
    // connecting.
    if (r.timeout.count() > 0) set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout.count() > 0)
        set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (!r.user_agent.empty()) set(e, CURLOPT_USERAGENT, r.user_agent.c_str());

    for (const auto& [name, value] : r.headers) {
        if (!is_token(name)) return fail("invalid header name \"" + name + "\"");
        if (has_line_break(value)) return fail("invalid value of header " + name);
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = name;
        // An empty value of X-A gives "X-A;" and the value 1 gives "X-A: 1". Written as "X-A:",
        // libcurl would leave the header out.
        line += value.empty() ? ";" : ": ";
        line += value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }

    // A GET with a body takes the last branch, where the custom method keeps the name GET although
    // the body is sent the way a POST sends it. A HEAD request drops its body, and CURLOPT_NOBODY
    // tells libcurl not to wait for one in the answer.
    if (r.method == "GET" && r.body.empty()) {
        set(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        set(e, CURLOPT_NOBODY, 1L);
    } else {
        if (r.method != "POST") set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        // The size is set before the copy, because libcurl uses it to know how much to copy;
        // otherwise it would stop at the first NUL. A POST without a body comes here too and sends
        // a length of 0.
        if (!r.body.empty() || r.method == "POST") {
            set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            set(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
            // A body is sent at once, without waiting for "100 Continue".
            t.header_list = curl_slist_append(t.header_list, "Expect:");
        }
    }
    // Set after the last append, which may have created the list. libcurl does not copy it, so the
    // Transfer keeps it until the handle is gone.
    if (t.header_list) set(e, CURLOPT_HTTPHEADER, t.header_list);

    if (!r.pins.empty()) {
        for (const auto& pin : r.pins) {
            auto entry = resolve_entry(pin);
            if (!entry) return std::move(entry).error();
            t.resolve_list = curl_slist_append(t.resolve_list, entry->c_str());
        }
        set(e, CURLOPT_RESOLVE, t.resolve_list);
        // Pinned names go into a name cache of this transfer alone, and its connection is neither
        // taken from nor left to the shared pool: no other request can reach a pinned address by
        // accident, and this one reaches nothing else.
        t.share = curl_share_init();
        if (!t.share || curl_share_setopt(t.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
            return fail("cannot create a name cache");
        set(e, CURLOPT_SHARE, t.share);
        // Overrides the caller's two flags, so this block has to stand before the lines that read
        // them.
        r.fresh_connection = true;
        r.close_connection = true;
    }
    if (r.fresh_connection) set(e, CURLOPT_FRESH_CONNECT, 1L);
    if (r.close_connection) set(e, CURLOPT_FORBID_REUSE, 1L);

    // The request's own file takes precedence over the process-wide one. It is read again for each
    // request, so a changed file takes effect with the next one.
    std::string extra_ca = r.extra_ca_file.empty() ? HttpClient::default_extra_ca() : r.extra_ca_file;
    if (!extra_ca.empty()) {
        auto pem = read_file(extra_ca);
        if (!pem) return std::move(pem).error();
        std::string bundle = system_ca_bundle() + *pem;
        // CURL_BLOB_COPY is needed because bundle ends with this block, while the transfer reads
        // the certificates later.
        curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
        if (!set(e, CURLOPT_CAINFO_BLOB, &blob)) return fail("cannot use CA file " + extra_ca);
    }
    return ok();
}

}  // namespace

// --- the client's thread --------------------------------------------------------------------

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    // Used by the client's thread alone, apart from curl_multi_wakeup, which libcurl allows from
    // other threads.
    CURLM* multi = nullptr;
    std::thread worker;

    std::mutex mutex;
    std::vector<std::shared_ptr<Transfer>> to_add;     // guarded by mutex
    std::vector<std::shared_ptr<Transfer>> to_cancel;  // guarded by mutex
    // Never reset. Once it is set, start and cancel queue nothing more, so the round of run that
    // sees it also takes the last entries of both lists.
    bool stopping = false;                             // guarded by mutex

    // The client's thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

    Impl() : multi(curl_multi_init()) {}
    ~Impl() {
        // The thread has been joined by then and has removed every handle from the multi handle.
        if (multi) curl_multi_cleanup(multi);
    }

    void start(HttpRequest request, Clock::time_point start, asio::any_io_executor executor, Handler handler);
    void cancel(const std::shared_ptr<Transfer>& t);
    void shutdown();
    void run();

    static void complete(Transfer& t, HttpResult result);
    static void finish(Transfer& t, CURLcode code);
};

// Delivers the result at most once. The handler is posted, not called, so the caller's code does
// not run on the client's thread.
void HttpClient::Impl::complete(Transfer& t, HttpResult result) {
    if (t.completed) return;
    t.completed = true;
    if (result) result->total_time = Clock::now() - t.start;
    // The tracked executor moves into a local that lives until the handler has been posted;
    // released earlier, the caller's context could run out of work and return.
    auto ex = std::move(t.executor);
    asio::post(ex, [h = Handler(std::move(*t.handler)), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
    });
    t.handler.reset();
}

// Turns libcurl's final code into the result. The handle is already out of the multi handle but
// not yet cleaned up, so its details can still be queried.
void HttpClient::Impl::finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
        if (!t.head_done) t.response.head_time = Clock::now() - t.start;
        complete(t, std::move(t.response));
        return;
    }
    HttpErrorKind kind = classify(code, t.via_proxy);
    // When a proxy answers CONNECT with 407, for instance, libcurl's code alone does not name the
    // proxy as the cause; the saved CONNECT status does.
    long connect_status = 0;
    if (t.via_proxy && curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_status) == CURLE_OK &&
        connect_status >= 300)
        kind = HttpErrorKind::proxy;  // the proxy answered CONNECT with a refusal
    std::vector<std::string> causes;
    if (code == CURLE_WRITE_ERROR && t.stopped_by_us) {
        kind = *t.stopped_by_us;
        causes.push_back(kind == HttpErrorKind::body_too_large ? over_cap_cause(t.max_body) : kStoppedCause);
    } else {
        // errbuf holds the specific text when libcurl wrote one; otherwise the general text for
        // the code is used.
        std::string text = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
        causes.push_back(trim(text));
        long os_errno = 0;
        if (curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
            std::string sys = std::strerror(static_cast<int>(os_errno));
            // The system's error text is added only when libcurl's message does not already
            // contain it.
            if (causes.front().find(sys) == std::string::npos) causes.push_back(sys);
        }
    }
    if (kind == HttpErrorKind::invalid_request) {
        complete(t, HttpError(kind, building_message(t.url), std::move(causes)));
    } else if (t.head_done) {
        // What arrived is kept: a 200 whose body passes the cap is returned with its status,
        // headers and the bytes so far, so callers have to look at body_error as well.
        t.response.body_error = HttpError(kind, reading_message(t.url), std::move(causes));
        complete(t, std::move(t.response));
    } else {
        complete(t, HttpError(kind, sending_message(t.url), std::move(causes)));
    }
}

// Runs on the sending side. Failures found here complete the transfer before the client's thread
// ever sees it.
void HttpClient::Impl::start(HttpRequest request, Clock::time_point start, asio::any_io_executor executor,
                             Handler handler) {
    auto t = std::make_shared<Transfer>();
    t->start = start;
    // Tracked work keeps the caller's context from returning for lack of work while the request is
    // in the client's thread.
    t->executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    t->handler.emplace(std::move(handler));

    if (!multi) {
        complete(*t,
                 HttpError(HttpErrorKind::transfer, sending_message(request.url), {"cannot start libcurl"}));
        return;
    }
    if (auto configured = configure(*t, request); !configured) {
        complete(*t, HttpError(HttpErrorKind::invalid_request, building_message(request.url),
                               {std::move(configured).error().message}));
        return;
    }

    // The slot is connected before the transfer is queued, because the client's thread may
    // complete it and move the handler away right afterwards.
    auto slot = t->handler->get_cancellation_slot();
    if (slot.is_connected()) {
        // Weak pointers let a signal that arrives after completion, or after the client is gone,
        // do nothing, and the slot keeps neither object alive.
        slot.assign([weak_impl = weak_from_this(),
                     weak_t = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto impl = weak_impl.lock();
            auto tr = weak_t.lock();
            if (impl && tr) impl->cancel(tr);
        });
    }

    {
        std::lock_guard lock(mutex);
        if (!stopping) {
            // t is moved only on this path, which returns; the shutdown case below still holds it.
            to_add.push_back(std::move(t));
            curl_multi_wakeup(multi);
            return;
        }
    }
    complete(*t, HttpError(HttpErrorKind::cancelled, sending_message(t->url), {kShutDownCause}));
}

void HttpClient::Impl::cancel(const std::shared_ptr<Transfer>& t) {
    // Set before the entry is queued, so run can drop a transfer it has not yet added. The queue
    // entry reaches one that is already active.
    t->cancel_requested = true;
    std::lock_guard lock(mutex);
    if (stopping) return;  // shutdown cancels everything anyway
    to_cancel.push_back(t);
    curl_multi_wakeup(multi);
}

void HttpClient::Impl::shutdown() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        if (multi) curl_multi_wakeup(multi);
    }
    // Waits until the client's thread has completed all transfers, so it must not be called from
    // on_head or on_chunk, which run on that thread.
    if (worker.joinable()) worker.join();
}

void HttpClient::Impl::run() {
    // A peer that closes its end must not kill the program through SIGPIPE.
    sigset_t pipe_only;
    // A SIGPIPE caused by a write goes to the writing thread, so blocking it here is enough and
    // leaves the other threads' masks alone.
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    // Takes a handle out of libcurl before the map lets go of it. The caller must hold its own
    // shared_ptr: a reference to the map's entry would dangle after the erase.
    const auto drop = [this](const std::shared_ptr<Transfer>& t) {
        curl_multi_remove_handle(multi, t->easy);
        active.erase(t->easy);
    };

    for (;;) {
        std::vector<std::shared_ptr<Transfer>> adds, cancels;
        bool stop = false;
        {
            // The lists are swapped out so that the lock is not held while libcurl or the
            // callbacks run.
            std::lock_guard lock(mutex);
            adds.swap(to_add);
            cancels.swap(to_cancel);
            stop = stopping;
        }
        // Additions come before cancellations, since one round may hold both for the same
        // transfer. It is then completed here and skipped as completed below.
        for (auto& t : adds) {
            if (stop || t->cancel_requested) {
                complete(*t, HttpError(HttpErrorKind::cancelled, sending_message(t->url),
                                       {stop ? kShutDownCause : kCancelledCause}));
                continue;
            }
            if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
                complete(*t, HttpError(HttpErrorKind::transfer, sending_message(t->url),
                                       {curl_multi_strerror(rc)}));
                continue;
            }
            active.emplace(t->easy, t);
        }
        for (auto& t : cancels) {
            // A cancellation can arrive after the transfer has ended by itself; the result already
            // posted stands.
            if (t->completed || !active.count(t->easy)) continue;
            auto keep = t;
            drop(keep);
            complete(*keep,
                     HttpError(HttpErrorKind::cancelled, sending_message(keep->url), {kCancelledCause}));
        }
        if (stop) {
            // The map is moved out first, so the loop does not walk a container that is being
            // emptied. No request is left without an answer when the thread ends.
            auto all = std::move(active);
            active.clear();
            for (auto& [easy, t] : all) {
                curl_multi_remove_handle(multi, easy);
                complete(*t, HttpError(HttpErrorKind::cancelled, sending_message(t->url), {kShutDownCause}));
            }
            return;
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active.find(msg->easy_handle);
            if (it == active.end()) continue;
            // A copy, because drop erases the map entry that it refers to and finish still needs
            // the transfer.
            auto t = it->second;
            CURLcode code = msg->data.result;  // msg is invalid once the handle is removed
            drop(t);
            finish(*t, code);
        }

        // Head time-outs are ours; libcurl only knows the whole-request and connect limits.
        auto now = Clock::now();
        // Upper limit of one wait; a wakeup, socket activity or an earlier deadline shortens it.
        long wait_ms = 1000;
        std::vector<std::shared_ptr<Transfer>> overdue;
        for (auto& [easy, t] : active) {
            if (t->head_overdue(now)) {
                // Collected first and dropped afterwards, because drop erases from the map this
                // loop walks.
                overdue.push_back(t);
            } else if (t->head_timeout.count() > 0 && !t->head_done) {
                // Rounded up so that the thread does not wake just before the deadline and spin:
                // with 0.4 ms left it waits 1 ms. With a limit of 2000 ms and 1250 ms gone, it
                // waits at most 750 ms.
                auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(t->start + t->head_timeout - now);
                wait_ms = std::min<long>(wait_ms, std::max<long>(1, static_cast<long>(left_ms.count())));
            }
        }
        for (auto& t : overdue) {
            drop(t);
            complete(*t, HttpError(HttpErrorKind::timeout, sending_message(t->url),
                                   {head_timeout_cause(t->head_timeout)}));
        }

        long curl_wait = -1;
        curl_multi_timeout(multi, &curl_wait);
        // A negative value means libcurl has no timer pending, so our own limit stands; zero means
        // it wants to go on at once, and the poll is skipped.
        if (curl_wait >= 0) wait_ms = std::min(wait_ms, curl_wait);
        if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
}

// --- the client -----------------------------------------------------------------------------

HttpClient::HttpClient() {
    init_curl();
    impl_ = std::make_shared<Impl>();
    // A raw pointer is enough, because the destructor joins the thread before it gives up impl_.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpClient::~HttpClient() {
    // Requests still running complete as cancelled, through their own executors.
    impl_->shutdown();
}

namespace {

// What `send` hands to async_initiate.
struct SendInitiation {
    // Shared, so that Impl outlives a client destroyed before the initiation runs; start then
    // finds stopping set and answers that the client was shut down.
    std::shared_ptr<HttpClient::Impl> impl;
    Clock::time_point start;
    asio::any_io_executor executor;

    template <class H>
    void operator()(H&& handler, HttpRequest req) const {
        impl->start(std::move(req), start, executor, Handler(std::forward<H>(handler)));
    }
};

}  // namespace

// The body starts when the awaitable is awaited, not when send is called, so the client has to
// exist until then.
asio::awaitable<HttpResult, asio::any_io_executor> HttpClient::send(HttpRequest request) {
    auto start = Clock::now();
    // Not inside the braces below: g++ 12 loses a copy made in the same initialiser as a co_await.
    auto executor = co_await asio::this_coro::executor;
    SendInitiation initiation{impl_, start, std::move(executor)};
    // async_initiate calls the initiation with a handler that resumes this coroutine, and passes
    // the request on as its last argument. The coroutine then sleeps until complete posts that
    // handler.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        initiation, asio::use_awaitable, std::move(request));
}

}  // namespace kavro
