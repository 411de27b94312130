#pragma once

// One HTTP (or HTTPS) server on civetweb's worker threads, started by the
// constructor and stopped by the destructor. Every request goes to one
// handler, which answers it completely on the worker thread that took it.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct mg_connection;
struct mg_context;

class HttpServer {
public:
    struct Options {
        std::string listen;  // "127.0.0.1:8080", "[::1]:8080"; port 0: one the system picks
        std::string tlsCert; // PEM files; both given: HTTPS only
        std::string tlsKey;
        int threads = 8; // requests answered at once (a stream holds one)
        // How long a write to a client that reads nothing may block before
        // the connection is given up.
        int writeTimeoutMs = 5000;
    };
    // Answers the request on `connection` and returns the status sent.
    using Handler = std::function<int(mg_connection *connection)>;

    // Throws std::runtime_error naming the address when it cannot listen
    // there, or naming the file when TLS cannot be set up.
    HttpServer(const Options &options, Handler handler);
    // Stops listening and waits for the worker threads: a handler still
    // running must return within a moment (long answers watch a stop flag of
    // their owner's, set before this runs).
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;
    bool tls() const { return m_tls; }

    // Whether this civetweb was built with TLS (it loads OpenSSL at run time,
    // through the stand-ins of libssl-standin.cpp).
    static bool TlsAvailable();

private:
    static int onRequest(mg_connection *connection);
    static int onInitTls(void *sslContext, void *self);
    static int onLog(const mg_connection *connection, const char *message);

    Options m_options;
    Handler m_handler;
    bool m_tls = false;
    std::string m_tlsError;
    // While mg_start runs: civetweb's messages kept for the one error it
    // ends in, not logged line by line.
    std::atomic<bool> m_starting = false;
    std::vector<std::string> m_startMessages;
    mg_context *m_context = nullptr;
};
