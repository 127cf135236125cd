/*
 * Runs a scripted HTTP or HTTPS server and a loopback-only HTTP proxy, each on an io_context with
 * a thread of its own, and makes the certificates for HTTPS by calling openssl. On the server, an
 * accept loop spawns a coroutine per connection, which reads a request, looks up a handler by
 * path, records the request and writes the scripted answer. The proxy reads one request head,
 * connects to the target and then copies bytes both ways. Test threads and the io thread share the
 * routes and the request logs under a mutex, and the connection counts as atomics.
 */
#include "support/test_http_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.h"

namespace kavro::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// --- certificates ---------------------------------------------------------------------------

fs::path find_program(const std::string& name) {
    // Walks the colon-separated entries of PATH. For "a:b" the ends are 1 and 3, and pos goes 0,
    // 2, 4, which is past the size of 3 and ends the loop. An empty entry gives a candidate
    // without a parent directory and is skipped, so the current directory is not searched that
    // way. When nothing matches, the /usr/bin path is returned unchecked, and a missing program
    // shows only when it is started.
    const char* path = ::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        auto end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / name;
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return fs::path("/usr/bin") / name;
}

Result<void> write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail("cannot write " + file.string());
    return ok();
}

Result<void> run_openssl(const fs::path& dir, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = find_program("openssl");
    o.args = std::move(args);
    o.cwd = dir;
    o.output = OutputMode::Capture;
    // An error from the run itself is passed on as it is. A run without a status, or with an
    // unsuccessful one, becomes an error that carries the openssl subcommand and the captured
    // output.
    auto r = run_to_completion(o, 120s);
    if (!r) return r.error();
    if (!r->status || !r->status->success())
        return fail("openssl " + o.args.front() + " failed: " + r->output.out);
    return ok();
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the X's, hence a mutable string. If it fails, path
        // stays empty: the destructor then removes nothing, and TestCertificates::shared() takes
        // the empty path as the sign of failure.
        std::string tmpl = (fs::temp_directory_path() / "kavro-test-tls-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// --- HTTP bits ------------------------------------------------------------------------------

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            // Clients go by the number, so a status without an entry above still works: 418 is
            // sent as "418 Status".
            return "Status";
    }
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Parses "METHOD TARGET VERSION\r\n" and header lines; false on a malformed head.
bool parse_head(std::string_view head, RecordedRequest& out) {
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = head.substr(0, eol);
    // The target is what lies between the first and the last space. In "GET /a HTTP/1.1" these are
    // at 3 and 6, so the target is the 2 characters from 4, "/a". With a single space both
    // searches find the same one, and the head is rejected.
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = head.substr(eol + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        if (e == std::string_view::npos) e = rest.size();
        std::string_view h = rest.substr(0, e);
        // The min keeps the cut inside the string when the last line has no CRLF after it.
        rest = rest.substr(std::min(rest.size(), e + 2));
        if (h.empty()) break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos) return false;
        // Names are stored in lower case, which is what lets RecordedRequest::header compare them
        // exactly.
        out.headers.emplace_back(lower(std::string(h.substr(0, colon))), trim(h.substr(colon + 1)));
    }
    std::string path = out.target;
    if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
        auto slash = path.find('/', path.find("//") + 2);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    out.path = path.substr(0, path.find('?'));
    return true;
}

std::string to_hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// The view must stay valid until the write completes. Callers await the call in the same
// expression, so a temporary string passed as `data` lives long enough.
template <class Stream>
awaitable<void> write_all(Stream& s, std::string_view data) {
    co_await asio::async_write(s, asio::buffer(data.data(), data.size()), use_awaitable);
}

// Waits for `delay` while watching the connection; true when the client went away meanwhile.
template <class Stream>
awaitable<bool> pause_watching(Stream& s, std::string& buf, std::chrono::milliseconds delay) {
    using namespace asio::experimental::awaitable_operators;
    // Fixed once, before the loop: bytes that arrive during the wait restart the read but do not
    // lengthen the delay.
    auto deadline = std::chrono::steady_clock::now() + delay;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    char tmp[4096];
    for (;;) {
        error_code timer_ec, read_ec;
        timer.expires_at(deadline);
        // The || ends with the first side that completes without throwing, and cancels the other.
        // Errors are redirected into variables so that a closed connection counts as a completed
        // read and ends the wait at once; as an exception it would leave the timer running to its
        // end.
        auto r =
            co_await (timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)) ||
                      s.async_read_some(asio::buffer(tmp), asio::redirect_error(use_awaitable, read_ec)));
        if (r.index() == 0) co_return false;
        if (read_ec) co_return true;
        // What arrives during the delay may be the start of the next request, so it is kept in the
        // connection's buffer for serve to parse.
        buf.append(tmp, std::get<1>(r));
    }
}

}  // namespace

// --- TestCertificates -----------------------------------------------------------------------

Result<TestCertificates> TestCertificates::generate(const fs::path& dir) {
    // The error code is not looked at here: without the directory, the first write_text below
    // fails and reports it.
    std::error_code ec;
    fs::create_directories(dir, ec);
    KAVRO_TRY_VOID(write_text(dir / "ca.cnf",
                              "[req]\n"
                              "distinguished_name = dn\n"
                              "x509_extensions = v3_ca\n"
                              "prompt = no\n"
                              "[dn]\n"
                              "CN = KAVRO Test CA\n"
                              "[v3_ca]\n"
                              "basicConstraints = critical,CA:TRUE\n"
                              "keyUsage = critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier = hash\n"));
    KAVRO_TRY_VOID(write_text(dir / "server.cnf",
                              "[req]\n"
                              "distinguished_name = dn\n"
                              "prompt = no\n"
                              "[dn]\n"
                              "CN = localhost\n"));
    // Given to openssl at signing time through -extfile, because "x509 -req" does not by default
    // take extensions over from the request. Clients check the host against subjectAltName, so a
    // name or address that tests connect to over TLS has to be listed here.
    KAVRO_TRY_VOID(write_text(dir / "server.ext",
                              "basicConstraints = CA:FALSE\n"
                              "keyUsage = critical,digitalSignature\n"
                              "extendedKeyUsage = serverAuth\n"
                              "subjectAltName = DNS:localhost,DNS:*.kavro.test,IP:127.0.0.1,IP:::1\n"
                              "subjectKeyIdentifier = hash\n"
                              "authorityKeyIdentifier = keyid\n"));
    // Used for both keys. -nodes leaves the key file unencrypted; without it openssl would want a
    // passphrase.
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                             "-nodes"};
    // With -x509, req writes a self-signed certificate in place of a signing request. The file
    // names are relative because run_openssl runs in `dir`. This step and the request come before
    // the signing, which reads ca.pem, ca.key and server.csr.
    std::vector<std::string> ca = {"req",    "-x509", "-config", "ca.cnf", "-keyout",
                                   "ca.key", "-out",  "ca.pem",  "-days",  "3650"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    KAVRO_TRY_VOID(run_openssl(dir, ca));
    std::vector<std::string> csr = {"req",     "-new",       "-config", "server.cnf",
                                    "-keyout", "server.key", "-out",    "server.csr"};
    csr.insert(csr.end(), ec_key.begin(), ec_key.end());
    KAVRO_TRY_VOID(run_openssl(dir, csr));
    KAVRO_TRY_VOID(run_openssl(
        dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", "server.pem", "-days", "3650", "-extfile", "server.ext"}));
    TestCertificates out;
    out.ca_file = dir / "ca.pem";
    out.cert_file = dir / "server.pem";
    out.key_file = dir / "server.key";
    return out;
}

const TestCertificates& TestCertificates::shared() {
    // Declared before `certs` and thus destroyed after it. The files stay until the process exits,
    // so servers made at different times can load the same certificate.
    static TempDir dir;
    static const TestCertificates certs = [] {
        auto r = dir.path.empty() ? Result<TestCertificates>(fail("cannot create a temporary directory"))
                                  : generate(dir.path);
        if (!r) {
            // The function returns a reference and has no way to report an error, so a failure is
            // printed and ends the test program.
            std::fprintf(stderr, "test certificates: %s\n", r.message().c_str());
            std::abort();
        }
        return *r;
    }();
    return certs;
}

std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
    // Compares exactly against names that parse_head has put in lower case, so the argument must
    // be lower case too. If a header was sent twice, the first value is returned.
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

// --- TestHttpServer -------------------------------------------------------------------------

struct TestHttpServer::Impl {
    // Destroyed by hand in ~Impl, while the members that pending coroutines use still exist.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::optional<tcp::acceptor> acceptor;
    // Empty for plain HTTP. It decides both whether a connection starts with a handshake and which
    // scheme base_url gives.
    std::optional<asio::ssl::context> tls;
    std::thread thread;
    std::string address;
    // Set in the constructor before the thread starts and not changed afterwards, so it is read
    // without the mutex.
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::map<std::string, Handler> routes;  // guarded by mutex
    std::vector<RecordedRequest> requests;  // guarded by mutex
    // Atomic because the io thread changes the two counts while test threads read them without the
    // mutex. `accepted` only grows; `open` goes down again when a connection ends.
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> open{0};

    explicit Impl(const Options& options) {
        if (options.tls) {
            tls.emplace(asio::ssl::context::tls_server);
            tls->use_certificate_chain_file(options.tls->cert_file.string());
            tls->use_private_key_file(options.tls->key_file.string(), asio::ssl::context::pem);
        }
        // With port 0 the system picks a free port, so the real one is read back from the socket.
        // The acceptor is listening once it is constructed: a client can connect as soon as the
        // constructor returns, even if the thread has not begun to run.
        acceptor.emplace(*io, tcp::endpoint(asio::ip::make_address(options.address), options.port));
        port = acceptor->local_endpoint().port();
        address = options.address;
        // Spawned before the thread starts, because run() returns at once when the io_context has
        // no work.
        asio::co_spawn(*io, accept_loop(), asio::detached);
        thread = std::thread([this] { io->run(); });
    }

    ~Impl() {
        // The order matters. After the stop and the join no coroutine is running. The acceptor
        // goes while its io_context still exists; destroying the io_context then destroys the
        // suspended coroutines, whose locals still touch `open` and the TLS context.
        io->stop();
        if (thread.joinable()) thread.join();
        acceptor.reset();
        io.reset();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            ++accepted;
            asio::co_spawn(*io, connection(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> connection(tcp::socket socket) {
        ++open;
        // Counts the connection down on every way out: a normal return, an exception, or the
        // destruction of the suspended coroutine in ~Impl.
        struct Closed {
            std::atomic<std::size_t>& n;
            ~Closed() { --n; }
        } closed{open};
        try {
            if (tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
                co_await serve(stream);
            } else {
                co_await serve(socket);
            }
        } catch (const std::exception&) {
            // The client went away or spoke nonsense: the connection just ends.
        }
    }

    Handler handler_for(const std::string& path) {
        // Returns a copy, so the lock is released before the handler runs. A handler may therefore
        // call route() or requests() itself; with the mutex still held that would deadlock. An
        // unknown path gives an empty Handler, which serve answers with 404.
        std::lock_guard lock(mutex);
        auto it = routes.find(path);
        return it == routes.end() ? Handler() : it->second;
    }

    template <class Stream>
    awaitable<void> serve(Stream& s) {
        // Lives as long as the connection, not the request: async_read_until may read beyond the
        // blank line, and those bytes are the body or the next request. `n` is the length of the
        // head including the blank line.
        std::string buf;
        for (;;) {
            std::size_t n =
                co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", use_awaitable);
            RecordedRequest req;
            if (!parse_head(std::string_view(buf).substr(0, n), req)) {
                co_await write_all(
                    s, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                co_return;
            }
            buf.erase(0, n);
            std::size_t length = 0;
            if (auto cl = req.header("content-length")) length = std::stoul(*cl);
            // Only the part of the body that did not arrive with the head is read. With a
            // Content-Length of 10 and 4 bytes in the buffer, exactly 6 more are awaited. A length
            // that is no number makes stoul throw, which ends the connection.
            if (buf.size() < length)
                co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                          asio::transfer_exactly(length - buf.size()), use_awaitable);
            req.body = buf.substr(0, length);
            buf.erase(0, length);

            Handler handler = handler_for(req.path);
            {
                // Recorded before the handler is called and before a byte of the answer is sent,
                // so a test that has its answer finds the request in requests(). Requests without
                // a route are recorded as well.
                std::lock_guard lock(mutex);
                requests.push_back(req);
            }
            ScriptedResponse resp;
            if (handler) {
                // Runs on the server's single io thread: a handler that blocks holds up the other
                // connections too. ScriptedResponse::delay waits without blocking them.
                resp = handler(req);
            } else {
                resp.status = 404;
                resp.body = "not found";
            }

            if (resp.delay.count() > 0 && co_await pause_watching(s, buf, resp.delay)) co_return;

            bool has_length = false;
            std::string head =
                "HTTP/1.1 " + std::to_string(resp.status) + " " + reason_phrase(resp.status) + "\r\n";
            for (const auto& [name, value] : resp.headers) {
                // A Content-Length given by the script is sent as it is and suppresses the
                // computed one, so a test can announce a length that differs from the body.
                if (lower(name) == "content-length") has_length = true;
                head.append(name).append(": ").append(value).append("\r\n");
            }
            if (resp.chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else if (!has_length)
                head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
            head += "\r\n";
            co_await write_all(s, head);

            // A piece_size of 0 means the whole body at once, and the max keeps the step above 0.
            // A body of 10 bytes with a piece_size of 4 goes out from offsets 0, 4 and 8 as 4, 4
            // and 2 bytes, with piece_delay before the second and the third.
            std::size_t piece =
                resp.piece_size ? resp.piece_size : std::max<std::size_t>(resp.body.size(), 1);
            for (std::size_t off = 0; off < resp.body.size(); off += piece) {
                if (off > 0 && resp.piece_delay.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor, resp.piece_delay);
                    co_await t.async_wait(use_awaitable);
                }
                std::string_view part = std::string_view(resp.body).substr(off, piece);
                if (resp.chunked) {
                    // A chunk is its size in hex, CRLF, the data, CRLF: 26 bytes are announced as
                    // "1a".
                    co_await write_all(s, to_hex(part.size()) + "\r\n" + std::string(part) + "\r\n");
                } else {
                    co_await write_all(s, part);
                }
            }
            // The chunk of size 0 ends the body; for an empty body it is the only one sent.
            if (resp.chunked) co_await write_all(s, "0\r\n\r\n");
            // Otherwise the connection is kept, and the loop goes on with whatever is left in
            // `buf`.
            if (resp.close || req.header("connection") == "close") co_return;
        }
    }
};

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}
TestHttpServer::TestHttpServer(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Defaulted here, where Impl is complete, as the unique_ptr needs that to delete it.
TestHttpServer::~TestHttpServer() = default;

void TestHttpServer::route(std::string path, const ScriptedResponse& response) {
    // A fixed response is stored as a handler that returns a copy of it, so serve has only one
    // kind of route to deal with.
    route(std::move(path), [response](const RecordedRequest&) { return response; });
}

void TestHttpServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier route of the same path. A request that has already fetched its handler
    // still finishes with the old one.
    impl_->routes[std::move(path)] = std::move(handler);
}

std::uint16_t TestHttpServer::port() const {
    return impl_->port;
}

std::string TestHttpServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://" + impl_->address + ":" +
           std::to_string(impl_->port);
}

std::string TestHttpServer::url(std::string_view path_and_query) const {
    return base_url() + std::string(path_and_query);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    // The copy is made under the lock, so the caller can go through it while the server records
    // further requests.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t TestHttpServer::connections_accepted() const {
    return impl_->accepted;
}
std::size_t TestHttpServer::open_connections() const {
    return impl_->open;
}

bool TestHttpServer::wait_until_no_connections(std::chrono::milliseconds limit) const {
    // Polls every 5 ms. The count is looked at before the deadline, so even a limit of 0 gives
    // true when nothing is open.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (impl_->open > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// --- TestHttpProxy --------------------------------------------------------------------------

struct TestHttpProxy::Impl {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;
    bool refuse = false;

    mutable std::mutex mutex;
    std::vector<std::string> requests;  // guarded by mutex

    explicit Impl(const Options& options) : refuse(options.refuse) {
        // Port 0 lets the system pick a free port. As in the server, the accept loop is spawned
        // before the thread starts, so that run() has work.
        acceptor.emplace(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor->local_endpoint().port();
        asio::co_spawn(*io, accept_loop(), asio::detached);
        thread = std::thread([this] { io->run(); });
    }

    ~Impl() {
        // The same order as in the server: stop and join first, then the acceptor, then the
        // io_context with its suspended coroutines.
        io->stop();
        if (thread.joinable()) thread.join();
        acceptor.reset();
        io.reset();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(*io, connection(std::move(socket)), asio::detached);
        }
    }

    // Copies one direction until the source ends or either side fails, then shuts down only the
    // sending side of `to`. That passes the end of the stream on, while the other direction can
    // still deliver its data. Errors stay in `ec`: an exception from one pump would make the && in
    // connection cancel the other.
    static awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
        char data[16384];
        error_code ec;
        for (;;) {
            std::size_t n =
                co_await from.async_read_some(asio::buffer(data), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            co_await asio::async_write(to, asio::buffer(data, n), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
        }
        to.shutdown(tcp::socket::shutdown_send, ec);
    }

    awaitable<void> connection(tcp::socket client) {
        using namespace asio::experimental::awaitable_operators;
        try {
            std::string buf;
            std::size_t n =
                co_await asio::async_read_until(client, asio::dynamic_buffer(buf), "\r\n\r\n", use_awaitable);
            RecordedRequest req;
            if (!parse_head(std::string_view(buf).substr(0, n), req)) co_return;
            {
                std::lock_guard lock(mutex);
                // Stored as method and target, such as "CONNECT localhost:443", and before the
                // refusal below, so refused requests are in the list too.
                requests.push_back(req.method + " " + req.target);
            }
            const auto answer = [&](const char* status) -> awaitable<void> {
                co_await write_all(client, std::string("HTTP/1.1 ") + status +
                                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            };
            if (refuse) co_return co_await answer("403 Forbidden");

            const bool tunnel = req.method == "CONNECT";
            std::string authority = req.target;
            if (!tunnel) {
                if (authority.rfind("http://", 0) != 0) co_return co_await answer("400 Bad Request");
                authority = authority.substr(7, authority.find('/', 7) - 7);
            }
            // Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:443"
            // gives "[::1]" and "443". Without a colon the port is 80.
            auto colon = authority.rfind(':');
            std::string host = authority.substr(0, colon);
            std::string port_text = colon == std::string::npos ? "80" : authority.substr(colon + 1);
            asio::ip::address address;
            // The host is compared as text and no name is looked up, so a request for another host
            // gets 403 and does not leave the machine.
            if (host == "127.0.0.1" || host == "localhost")
                address = asio::ip::make_address("127.0.0.1");
            else if (host == "[::1]")
                address = asio::ip::make_address("::1");
            else
                co_return co_await answer("403 Forbidden");  // loopback only

            tcp::socket upstream(client.get_executor());
            error_code ec;
            co_await upstream.async_connect(
                tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(port_text))),
                asio::redirect_error(use_awaitable, ec));
            if (ec) co_return co_await answer("502 Bad Gateway");

            // In a tunnel the head is meant for the proxy and is dropped; bytes that came after it
            // already belong to the tunnel and stay in `buf`. A plain request is passed on with
            // its head, target still absolute. There `n` counts the closing blank line, so n - 2
            // is just before it, where a further header line fits.
            if (tunnel) {
                buf.erase(0, n);
                co_await write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
            } else {
                // One request per connection: a later request on it may name another origin.
                buf.insert(n - 2, "Connection: close\r\n");
            }
            if (!buf.empty()) co_await write_all(upstream, buf);
            // Waits until both directions have ended, so an answer still arrives in full after the
            // client has finished sending.
            co_await (pump(client, upstream) && pump(upstream, client));
        } catch (const std::exception&) {
        }
    }
};

TestHttpProxy::TestHttpProxy() : TestHttpProxy(Options{}) {}
TestHttpProxy::TestHttpProxy(Options options) : impl_(std::make_unique<Impl>(options)) {}
TestHttpProxy::~TestHttpProxy() = default;

std::uint16_t TestHttpProxy::port() const {
    return impl_->port;
}
std::string TestHttpProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TestHttpProxy::requests() const {
    // Copied under the lock, since the io thread may be adding an entry at the same time.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace kavro::test
