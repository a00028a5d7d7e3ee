// Test support: a web server of the test's own, on 127.0.0.1 only (a port
// the system picks), plain HTTP or HTTPS on a certificate it makes for
// 127.0.0.1 when it starts (written to a PEM file the test can trust). It
// serves the routes it is given, one connection at a time, throttled to a
// byte rate when asked, and it can hold a body at a gate until the test
// opens it, or drop the connection part-way. It stops with the object;
// every socket wait is bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpRoute {
    std::string path;                  // "/pics/a.jpg", the query left out
    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers;  // more header lines, "Name: value"
    std::vector<std::uint8_t> body;
    // Body bytes sent before the connection is dropped (the length given
    // is the whole body's).
    std::size_t dropAfter = std::numeric_limits<std::size_t>::max();
    // Body bytes sent before the server waits for OpenGate.
    std::size_t gateAt = std::numeric_limits<std::size_t>::max();
};

class HttpServer {
public:
    // bytesPerSecond 0: as fast as the socket takes it.
    HttpServer(std::vector<HttpRoute> routes, bool tls, std::size_t bytesPerSecond = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // False when it could not start (a failure was recorded).
    bool Running() const { return listenFd_ >= 0; }
    // "http://127.0.0.1:PORT" + path (https for TLS).
    std::string Url(const std::string& path) const;
    // The certificate's PEM file (TLS only), for CURL_CA_BUNDLE.
    const std::string& CertificateFile() const { return certificateFile_; }
    // Lets every gated body go on.
    void OpenGate();
    // True once a body reached its gate.
    bool AtGate() const { return atGate_; }

private:
    void Serve();
    void ServeConnection(int fd);
    bool MakeCertificate();

    std::vector<HttpRoute> routes_;
    bool tls_;
    std::size_t bytesPerSecond_;
    int listenFd_ = -1;
    int port_ = 0;
    std::string folder_;
    std::string certificateFile_;
    void* context_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false};
    std::atomic<bool> atGate_{false};
    std::mutex gateLock_;
    std::condition_variable gateOpened_;
    bool gateOpen_ = false;
    std::thread thread_;
};
