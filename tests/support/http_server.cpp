// The test's web server: a listening socket on 127.0.0.1, one thread that
// serves a connection at a time, and for TLS an OpenSSL context on an EC
// key and a self-signed certificate (CA:TRUE, for IP 127.0.0.1 and
// localhost) made at start-up.
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

constexpr int SocketWaitSeconds = 5;
// After this long a gated body goes on even if OpenGate was not called, so a failing test cannot
// hang on the server.
constexpr auto GateBound = std::chrono::seconds(60);
// Also about the longest an idle server keeps its destructor waiting, since stop_ is looked at
// between polls.
constexpr int AcceptPollMs = 50;
constexpr std::size_t RequestLimit = 16384;
constexpr std::size_t FastChunk = 16384;
// 50 ticks a second mean a sleep of 20 ms after each throttled piece.
constexpr int ThrottleTicksPerSecond = 50;

bool AddExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext puts a copy into the certificate, so this one is freed whether or not it was
    // added.
    X509_EXTENSION_free(extension);
    return added;
}

}  // namespace

// Each failure returns before listenFd_ is set and the thread started, so Running() stays false
// and the destructor has only to clear what was made.
HttpServer::HttpServer(std::vector<HttpRoute> routes, bool tls, std::size_t bytesPerSecond)
    : routes_(std::move(routes)), tls_(tls), bytesPerSecond_(bytesPerSecond)
{
    char pattern[] = "/tmp/orvik-http-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "no folder for the server";
        return;
    }
    folder_ = pattern;
    if (tls_ && !MakeCertificate()) {
        ADD_FAILURE() << "cannot make the server's certificate";
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address is bound with port 0, for which the system picks a free port; getsockname then
    // reads back the one it chose.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        if (fd >= 0)
            close(fd);
        return;
    }
    port_ = ntohs(address.sin_port);
    // Set before the thread starts, because Serve polls it at once.
    listenFd_ = fd;
    thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer()
{
    // The order matters: stop_ is set first, then the gate is opened to wake a body held there,
    // then the thread is joined. Only after that may the socket and the TLS context go, as the
    // thread uses both.
    stop_ = true;
    OpenGate();
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}

std::string HttpServer::Url(const std::string& path) const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::OpenGate()
{
    {
        // The flag changes under the lock so that a waiter cannot miss the wake-up between testing
        // it and going to sleep. It is not reset: later gates are passed at once.
        std::lock_guard<std::mutex> hold(gateLock_);
        gateOpen_ = true;
    }
    gateOpened_.notify_all();
}

bool HttpServer::MakeCertificate()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    bool made = key != nullptr && certificate != nullptr;
    if (made) {
        static std::atomic<long> serial{1};
        // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
        X509_set_version(certificate, 2);
        // All these certificates share one issuer name, so the serial number has to tell them
        // apart: process 1234 gives 1234001, then 1234002.
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), getpid() * 1000L + serial++);
        // Valid from an hour ago, which allows for a small clock difference, until a day from now.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        // The key identifier is a hash of the public key, so the key must be set by now. Signing
        // comes last because the signature covers everything before it.
        made = AddExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
               AddExtension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
               AddExtension(certificate, NID_key_usage, "critical,keyCertSign,digitalSignature") &&
               AddExtension(certificate, NID_subject_key_identifier, "hash") &&
               X509_sign(certificate, key, EVP_sha256()) > 0;
    }
    SSL_CTX* context = made ? SSL_CTX_new(TLS_server_method()) : nullptr;
    // The context takes its own references to the certificate and key, which lets both be freed
    // below.
    made = context != nullptr && SSL_CTX_use_certificate(context, certificate) == 1 &&
           SSL_CTX_use_PrivateKey(context, key) == 1;
    certificateFile_ = folder_ + "/server.pem";
    FILE* file = made ? std::fopen(certificateFile_.c_str(), "w") : nullptr;
    made = file != nullptr && PEM_write_X509(file, certificate) == 1;
    if (file != nullptr)
        std::fclose(file);
    // Stored even when a later step failed, so that the destructor frees it.
    context_ = context;
    X509_free(certificate);
    EVP_PKEY_free(key);
    return made;
}

void HttpServer::Serve()
{
    while (!stop_) {
        // A plain blocking accept would not notice stop_; the poll returns regularly to let the
        // loop test it.
        pollfd ready = {listenFd_, POLLIN, 0};
        if (poll(&ready, 1, AcceptPollMs) <= 0)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ServeConnection(fd);
        close(fd);
    }
}

void HttpServer::ServeConnection(int fd)
{
    // Set before the handshake, so that SSL_accept is bounded as well as the later reads and
    // writes.
    timeval limit{SocketWaitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            // A client that does not trust the certificate ends here.
            SSL_free(ssl);
            ERR_clear_error();
            return;
        }
    }
    auto receive = [&](char* buffer, std::size_t size) -> long {
        return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size))
                              : static_cast<long>(recv(fd, buffer, size, 0));
    };
    // Repeats until everything is taken, since one call may send only part. MSG_NOSIGNAL turns a
    // send to a client that has gone into an error instead of a SIGPIPE, which would end the test
    // program.
    auto sendAll = [&](const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            long sent = ssl != nullptr ? SSL_write(ssl, bytes, static_cast<int>(size))
                                       : static_cast<long>(send(fd, bytes, size, MSG_NOSIGNAL));
            if (sent <= 0)
                return false;
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    };
    std::string request;
    char chunk[2048];
    // Reads to the blank line that ends the headers. A client that stops earlier leaves what came
    // so far to be parsed below.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < RequestLimit) {
        long got = receive(chunk, sizeof chunk);
        if (got <= 0)
            break;
        request.append(chunk, static_cast<std::size_t>(got));
    }
    std::size_t start = request.find(' ');
    // "GET /a.jpg?x=1 HTTP/1.1" gives /a.jpg: from after the first blank to the next blank or
    // question mark. The method is not looked at. A request without both ends gives an empty path.
    std::size_t end = start == std::string::npos ? start : request.find_first_of(" ?", start + 1);
    std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
    HttpRoute missing{path, 404, "Not Found", {}, {'n', 'o', 'p', 'e', '\n'}};
    const HttpRoute* route = &missing;
    for (const HttpRoute& candidate : routes_)
        if (candidate.path == path)
            route = &candidate;
    // The length is the whole body's even for a route that drops early, so the client can tell
    // that bytes are missing.
    std::string head = "HTTP/1.1 " + std::to_string(route->status) + " " + route->reason +
                       "\r\nContent-Length: " + std::to_string(route->body.size()) +
                       "\r\nConnection: close\r\n";
    for (const std::string& line : route->headers)
        head += line + "\r\n";
    head += "\r\n";
    bool whole = sendAll(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    // At 100000 bytes a second a piece is 2000 bytes; the minimum of 1 keeps rates below 50
    // moving.
    std::size_t step = bytesPerSecond_ > 0
                           ? std::max<std::size_t>(1, bytesPerSecond_ / ThrottleTicksPerSecond)
                           : FastChunk;
    for (std::size_t sent = 0; whole && sent < route->body.size() && !stop_;) {
        // Equality is enough because the pieces are cut to end exactly at gateAt. With 0 the wait
        // comes right after the headers; a gate at or past the body's end is not reached.
        if (sent == route->gateAt) {
            atGate_ = true;
            std::unique_lock<std::mutex> hold(gateLock_);
            gateOpened_.wait_for(hold, GateBound, [this] { return gateOpen_; });
        }
        if (sent >= route->dropAfter) {
            whole = false;
            break;
        }
        // With a body of 50000, pieces of 16384 and a gate at 20000, the pieces end at 16384,
        // 20000, 36384 and 50000.
        std::size_t next = std::min({route->body.size(), sent + step, route->dropAfter,
                                     sent < route->gateAt ? route->gateAt : route->body.size()});
        whole = sendAll(route->body.data() + sent, next - sent);
        sent = next;
        if (bytesPerSecond_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / ThrottleTicksPerSecond));
    }
    if (ssl != nullptr) {
        // The closing TLS message goes out only after a whole body, so a dropped one looks cut off
        // to the client at the TLS level too.
        if (whole)
            SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}
