#include "support/fakes.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

namespace kavro::fakes {

fs::path test_resource_dir() {
    return KAVRO_TEST_RESOURCE_DIR;
}
fs::path engine_path() {
    return KAVRO_FAKE_ENGINE;
}
fs::path capsh_path() {
    return KAVRO_CAPSH_EXECUTABLE;
}

// ---- files and ports ----

ScratchDir::ScratchDir(std::string_view label) {
    // The process id separates test processes running at once and the counter separates objects
    // within one process: label "log" in process 4242 gives kavro-log-4242-0, then
    // kavro-log-4242-1. The counter is atomic because threads may create directories together.
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("kavro-" + std::string(label) + "-" + std::to_string(::getpid()) +
                                         "-" + std::to_string(counter++));
    // Process ids come round again, so a directory left by an earlier run may carry the same name;
    // removing it first makes each object start empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Whether 127.0.0.1:port can be bound now; 0 binds any port of the kernel's choice.
std::uint16_t bindable_port(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::uint16_t bound = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        // getsockname has overwritten addr with the real binding, so a request for port 0 yields
        // the number the kernel picked. A result of 0 means failure, since no bound socket has
        // port 0.
        bound = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

// The lowest port the kernel hands out to outgoing connections.
unsigned first_ephemeral_port() {
    // If the file can't be read or holds no number, the result is 0, which sends free_port
    // straight to the kernel's choice.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return range >> low ? low : 0;
}

}  // namespace

// A port below the ones the kernel gives outgoing connections: between a test's choice and the
// program's bind (often many binds, one at each start), any connection on the machine could
// otherwise take it as its own end, and a listener can then not bind it.
std::uint16_t free_port() {
    constexpr unsigned kLowest = 10000;
    static const unsigned end = first_ephemeral_port();
    // Random picks are used only if more than 1000 ports lie between kLowest and the ephemeral
    // range. With a range starting at 32768 the picks run from 10000 to 32767; with one starting
    // at 11000 or lower the loop is skipped.
    if (end > kLowest + 1000) {
        // The generator is shared by all threads, so each draw is locked; the bind probe runs
        // outside the lock. Seeding with random data mixed with the process id makes parallel test
        // processes draw different sequences.
        static std::mutex mutex;
        static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<unsigned> among(kLowest, end - 1);
        for (int tries = 0; tries < 200; ++tries) {
            unsigned port = 0;
            {
                std::lock_guard lock(mutex);
                port = among(pick);
            }
            // The probe closes its socket again, so the port is free on return but not reserved: a
            // caller should bind it soon.
            if (bindable_port(static_cast<std::uint16_t>(port)) != 0) return static_cast<std::uint16_t>(port);
        }
    }
    // Reached when the usable range is too small or 200 draws were all taken. This port may lie in
    // the ephemeral range, and 0 means that even this bind failed.
    return bindable_port(0);
}

namespace {

// Makes a real connection and closes it at once, so the listener being waited for sees one short
// connection without data.
bool try_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// The condition stands at the end of the loop, so even a limit of zero gets one attempt.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (try_connect(port)) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// A file that is missing or can't be opened reads as an empty string. The polling loops rely on
// this, because they start before the other process has created its output.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the old content and reports no failure; a caller that must know reads the file back, as
// write_endpoints_override does.
void write_file(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Reads the whole file anew each time, so a needle written in two pieces is still found once the
// second has arrived.
bool wait_for_text(const fs::path& file, std::string_view needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (read_file(file).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// ---- HTTP ----

std::optional<std::string> CurlAnswer::header(std::string_view name) const {
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // The colon is part of the comparison, so asking for "Content" doesn't match "Content-Type:
    // text/html". Both sides are lowered because header names ignore case; the value keeps its
    // case.
    std::string want = lower(std::string(name)) + ":";
    std::size_t pos = 0;
    while (pos < headers.size()) {
        auto eol = headers.find("\r\n", pos);
        if (eol == std::string::npos) eol = headers.size();
        std::string line = headers.substr(pos, eol - pos);
        if (lower(line.substr(0, want.size())) == want) {
            // The first matching line wins. A header present with no value gives an empty string,
            // an absent one gives nullopt.
            std::string value = line.substr(want.size());
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        pos = eol + 2;
    }
    return std::nullopt;
}

namespace {

// libcurl aborts the transfer if a callback returns anything but the number of bytes it was
// handed, so both callbacks return the full size * count.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Keeps only the head of the last response (redirects and CONNECT answers come first).
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
    auto* head = static_cast<std::string*>(target);
    std::string line(data, size * count);
    // libcurl hands over one complete header line per call, and a status line opens each response.
    // After a 302 followed by a 200, only the lines of the 200 are left.
    if (line.rfind("HTTP/", 0) == 0) head->clear();
    head->append(line);
    return size * count;
}

}  // namespace

Result<CurlAnswer> curl_request(const CurlRequest& request) {
    // The global setup must happen once before handles are used, and tests may call this from
    // several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return fail("curl_easy_init failed");
    CurlAnswer answer;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // Tests decide the route themselves: never a proxy from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
    if (request.proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Asks the proxy for a CONNECT tunnel even for a plain http URL, which would otherwise be sent
    // to the proxy as an ordinary request.
    if (request.tunnel) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_slist* pins = nullptr;
    if (request.loopback_name) {
        CURLU* u = curl_url();
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            pins = curl_slist_append(pins, (std::string(host) + ":" + port + ":127.0.0.1").c_str());
            curl_easy_setopt(curl, CURLOPT_RESOLVE, pins);
        }
        curl_free(host);
        curl_free(port);
        curl_url_cleanup(u);
    }
    if (request.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A POST with an empty body still needs these options, so that libcurl sends a body of length
    // zero. The explicit size lets the body contain null bytes, and libcurl doesn't copy the data,
    // so request must outlive the transfer.
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    // The status has to be fetched before the cleanup frees the handle. The pins are freed after
    // it, because the handle refers to the list while it lives.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(pins);
    // Only a failed transfer is an error: a 404 or 500 comes back as an answer with its status,
    // for the caller to judge.
    if (rc != CURLE_OK)
        return fail(std::string(curl_easy_strerror(rc)) + (error[0] ? std::string(": ") + error : ""));
    return answer;
}

// ---- fake endpoints ----

Result<std::unique_ptr<FakeEndpoints>> FakeEndpoints::start(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path out = dir / "endpoints.out";
    SpawnOptions o;
    o.program = KAVRO_NODE_EXECUTABLE;
    o.args = {KAVRO_FAKE_ENDPOINTS_SCRIPT, "--tls-dir", (dir / "tls").string()};
    o.env = {{"KAVRO_OPENSSL", KAVRO_OPENSSL_EXECUTABLE}};
    // The output goes to a file that the loop below reads again and again, so waiting for the
    // first line never blocks on a pipe.
    o.output = OutputMode::File;
    o.file = out;
    auto child = ChildProcess::spawn(o);
    if (!child) return child.error().wrapped("cannot start the fake endpoints");
    std::unique_ptr<FakeEndpoints> server(new FakeEndpoints());
    server->child_.emplace(std::move(*child));
    auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::string text = read_file(out);
        auto eol = text.find('\n');
        // The newline proves the line is complete; without this check a half-written line would be
        // parsed and taken for a broken one.
        if (eol != std::string::npos) {
            auto line = parse_json(text.substr(0, eol));
            if (!line || !line->is_object()) return fail("fake endpoints: unexpected first line: " + text);
            // A missing field becomes 0 or an empty path, which the check below turns into an
            // error, so a server that is returned has both ports and a CA file.
            server->http_port_ = static_cast<std::uint16_t>(get_uint(*line, "http").value_or(0));
            server->https_port_ = static_cast<std::uint16_t>(get_uint(*line, "https").value_or(0));
            server->ca_file_ = get_string(*line, "ca").value_or("");
            if (!server->http_port_ || !server->https_port_ || server->ca_file_.empty()) {
                return fail("fake endpoints: incomplete first line: " + text);
            }
            return server;
        }
        // Noticing an early exit here fails at once with the exit status and the output so far,
        // instead of after the full 60 seconds.
        if (auto status = server->child_->try_wait()) {
            return fail("fake endpoints ended (" + status->describe() + "): " + text);
        }
        if (std::chrono::steady_clock::now() > end) return fail("fake endpoints did not start: " + text);
        std::this_thread::sleep_for(20ms);
    }
}

FakeEndpoints::~FakeEndpoints() = default;

// The path is appended as it is, so it must begin with a slash, and it may carry a query.
std::string FakeEndpoints::http_url(std::string_view path, std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(http_port_) + std::string(path);
}

std::string FakeEndpoints::https_url(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(https_port_) + std::string(path);
}

namespace {

// Folds a failed transfer and any status other than 200 into one error naming the control path, so
// callers have a single case to check.
Result<CurlAnswer> control(const FakeEndpoints& server, const std::string& method, const std::string& path,
                           const std::string& body = {}) {
    CurlRequest r;
    r.url = server.http_url(path);
    r.method = method;
    r.body = body;
    auto answer = curl_request(r);
    if (!answer) return answer.error().wrapped("fake endpoints control " + path);
    if (answer->status != 200) return fail("fake endpoints control " + path + ": " + answer->body);
    return answer;
}

}  // namespace

Result<void> FakeEndpoints::add_fault(const Json& fault) const {
    auto a = control(*this, "POST", "/__control/faults", dump_compact(fault));
    if (!a) return a.error();
    return ok();
}

Result<void> FakeEndpoints::clear_faults() const {
    auto a = control(*this, "DELETE", "/__control/faults");
    if (!a) return a.error();
    return ok();
}

Result<Json> FakeEndpoints::request_log(std::string_view path) const {
    std::string query;
    if (!path.empty()) {
        CURL* c = curl_easy_init();
        // Escaping keeps the path's own characters out of the query syntax: "/a?b=1" is sent as
        // ?path=%2Fa%3Fb%3D1. The length must not be 0, which curl_easy_escape reads as "use
        // strlen"; the check for an empty path rules that out, and an empty path asks for the log
        // without a filter.
        char* escaped = curl_easy_escape(c, path.data(), static_cast<int>(path.size()));
        query = std::string("?path=") + escaped;
        curl_free(escaped);
        curl_easy_cleanup(c);
    }
    auto a = control(*this, "GET", "/__control/log" + query);
    if (!a) return a.error();
    return parse_json(a->body);
}

Result<void> FakeEndpoints::clear_log() const {
    auto a = control(*this, "DELETE", "/__control/log");
    if (!a) return a.error();
    return ok();
}

// The result holds the ports and the CA path of this run, so it fits only this server and must be
// built again after another start.
Json FakeEndpoints::endpoints_override() const {
    Json o;
    // Names that resolve without help (the client may ask without a proxy); distinct paths keep
    // the targets apart in the request log and for faults.
    o["connectivityProbeUrls"] = {https_url("/probe-1/generate_204"),
                                  https_url("/probe-2/generate_204", "127.0.0.1"),
                                  https_url("/probe-3/generate_204")};
    o["latencyProbeHttpUrl"] = http_url("/latency-http/generate_204");
    o["latencyProbeHttpsUrl"] = https_url("/latency-https/generate_204");
    o["downloadUrl"] = https_url("/__down?bytes=1000000");
    o["traceUrl"] = https_url("/cdn-cgi/trace");
    o["ipEchoUrl"] = https_url("/?format=json");
    o["domesticDoh"] = {
        {"server", "doh-cn.kavro.test"}, {"serverName", "doh-cn.kavro.test"}, {"path", "/dns-query"}};
    o["globalDoh"] = {{"server", "127.0.0.1"}, {"serverName", "doh.kavro.test"}, {"path", "/dns-query"}};
    o["batchDnsServer"] = "127.0.0.1";
    o["geositeCnSources"] = {{"primary", https_url("/cdn/rule-set/geosite-cn.srs")},
                             {"fallback", https_url("/raw/rule-set/geosite-cn.srs")}};
    o["chnroutesSources"] = {{"primary", https_url("/cdn/master/chnroutes.txt")},
                             {"fallback", https_url("/raw/master/chnroutes.txt")}};
    o["hostsListUrls"] = {https_url("/raw/data/hosts"), https_url("/cdn/data/hosts")};
    o["updaterEndpoints"] = {https_url("/downloads/latest.json"),
                             https_url("/tiko-api/downloads/latest.json")};
    o["extraCaFile"] = ca_file_.string();
    return o;
}

Result<fs::path> FakeEndpoints::write_endpoints_override(const fs::path& file) const {
    write_file(file, dump_pretty(endpoints_override()));
    // write_file reports nothing, so the file is read back. The JSON text has at least its braces,
    // so an empty file means the write failed.
    if (read_file(file).empty()) return fail("cannot write " + file.string());
    return file;
}

// ---- stand-in engine ----

std::vector<Json> engine_records(const fs::path& record, std::size_t from) {
    std::vector<Json> out;
    // Records are numbered from 1, and from is the count already seen: 2 starts at 3.json. Reading
    // stops at the first number that has no file.
    for (std::size_t n = from + 1;; ++n) {
        std::ifstream in(record / (std::to_string(n) + ".json"), std::ios::binary);
        if (!in) break;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto parsed = parse_json(text);
        const bool whole = parsed && parsed->is_object();
        if (!whole)
            ADD_FAILURE() << "the stand-in engine's record " << n
                          << ".json is no JSON object: " << text.substr(0, 200);
        // A broken record fails the test but still takes a place as a null value, so out[i] stays
        // record from + i + 1.
        out.push_back(whole ? *parsed : Json());
    }
    return out;
}

Result<RunOutcome> engine_check(const fs::path& config, const Environment& env,
                                std::chrono::milliseconds limit) {
    SpawnOptions o;
    o.program = engine_path();
    o.args = {"check", "-c", config.string()};
    o.env = env;
    o.output = OutputMode::Capture;
    // Keeps the two streams apart, so a test can tell the engine's messages on one from those on
    // the other.
    o.separate_stderr = true;
    return run_to_completion(o, limit);
}

// Returns as soon as the process is spawned, not when the engine is ready: a test waits for that
// itself, for instance with wait_for_port, or wait_for_text on the log. The directory must exist,
// as the config is written into it first and it becomes the working directory.
Result<EngineRun> EngineRun::start(const fs::path& dir, const Json& document, const Options& options) {
    fs::path config = dir / "config.json";
    write_file(config, dump_pretty(document));
    EngineRun run;
    run.log_ = dir / "engine.log";
    SpawnOptions o;
    if (options.drop_net_admin) {
        if (capsh_path().empty()) return fail("capsh is not installed");
        o.program = capsh_path();
        // capsh takes the capability out of the bounding set and then executes the program given
        // as its shell, passing on what follows "--". The engine thus gets the same "run -c
        // config" arguments as in the plain case, but can't regain cap_net_admin even when run as
        // root.
        o.args = {"--drop=cap_net_admin", "--shell=" + engine_path().string(), "--", "run", "-c",
                  config.string()};
    } else {
        o.program = engine_path();
        o.args = {"run", "-c", config.string()};
    }
    o.cwd = dir;
    o.env = options.env;
    o.output = OutputMode::File;
    o.file = run.log_;
    auto child = ChildProcess::spawn(o);
    if (!child) return child.error().wrapped("cannot start the stand-in engine");
    run.child_.emplace(std::move(*child));
    return run;
}

}  // namespace kavro::fakes
