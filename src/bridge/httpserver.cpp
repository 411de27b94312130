#include "bridge/httpserver.h"

#include "bridge/log.h"
#include "bridge/tlsidentity.h"

#include <civetweb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects to the server's own port and closes again, so that its listening
// thread, which waits up to 2 s for a connection before it looks at the stop
// flag, looks at once. The wildcard addresses are reached on loopback.
void knock(const std::string &listen, int port)
{
    std::string host = listen.substr(0, listen.rfind(':'));
    if (host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    if (host == "0.0.0.0")
        host = "127.0.0.1";
    else if (host == "::")
        host = "::1";
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return;
    const int s = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        (void)connect(s, found->ai_addr, found->ai_addrlen);
        close(s);
    }
    freeaddrinfo(found);
}

// Why a start failed, from civetweb's messages meanwhile: the system's
// reason of "cannot bind to 127.0.0.1:8080: 98 (Address already in use)", or
// the first message.
std::string StartFailure(const std::vector<std::string> &messages)
{
    // civetweb: "cannot bind to 127.0.0.1:8080: 98 (Address already in use)"
    for (const std::string &message : messages) {
        const std::size_t open = message.rfind(" (");
        if (message.rfind("cannot bind to ", 0) == 0 && open != std::string::npos &&
            message.back() == ')')
            return message.substr(open + 2, message.size() - open - 3);
    }
    if (!messages.empty())
        return messages.front();
    return "address in use, not this machine's, or not ADDRESS:PORT";
}

// Loads the stand-ins for libssl.so and libcrypto.so (libssl-standin.cpp says
// why) from beside this program, as built, or else from where they are
// installed; they stay loaded for civetweb's every start. Returns what failed,
// or nothing.
std::string LoadOpenSslStandIns()
{
    static const std::string failure = [] {
        std::string folder = MARLO_BRIDGE_LIBDIR;
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error && std::filesystem::exists(self.parent_path() / "libssl-standin.so"))
            folder = self.parent_path().string();
        for (const char *name : {"libcrypto-standin.so", "libssl-standin.so"}) {
            const std::string path = folder + "/" + name;
            if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
                return std::string(dlerror());
        }
        return std::string();
    }();
    return failure;
}

// civetweb's own callback, called on from ours.
void (*CivetwebInfoCallback)(const SSL *, int, int) = nullptr;

// Plain HTTP on the HTTPS port: OpenSSL finds a request line where a TLS
// record should be ("http request") and the handshake fails. civetweb would
// close the connection without a word, which a browser shows as an empty
// answer; the client gets a plain 400 that says why on the socket first.
void AnswerPlainHttp(const SSL *ssl, int where, int ret)
{
    if (CivetwebInfoCallback)
        CivetwebInfoCallback(ssl, where, ret);
    if (!(where & SSL_CB_ACCEPT_EXIT) || ret > 0)
        return;
    // Peeked, not taken: civetweb logs the same error after this.
    const unsigned long error = ERR_peek_error();
    if (ERR_GET_LIB(error) != ERR_LIB_SSL || ERR_GET_REASON(error) != SSL_R_HTTP_REQUEST)
        return;
    const int socket = SSL_get_fd(ssl);
    if (socket < 0)
        return;
    static constexpr std::string_view Body =
        "This port speaks HTTPS only: use an https:// address.\n";
    static const std::string Answer = "HTTP/1.1 400 Bad Request\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: " +
                                      std::to_string(Body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + std::string(Body);
    (void)send(socket, Answer.data(), Answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

HttpServer::HttpServer(const Options &options, Handler handler)
    : m_options(options), m_handler(std::move(handler)), m_tls(!options.tlsCert.empty())
{
    if (m_tls && !TlsAvailable())
        throw std::runtime_error("cannot serve HTTPS on " + options.listen +
                                 ": this civetweb was built without TLS");
    if (m_tls) {
        const std::string failure = LoadOpenSslStandIns();
        if (!failure.empty())
            throw std::runtime_error("cannot serve HTTPS on " + options.listen + ": " + failure);
    }
    mg_init_library(m_tls ? MG_FEATURES_TLS : 0);
    const std::string ports = options.listen + (m_tls ? "s" : "");
    const std::string threads = std::to_string(options.threads);
    const std::string timeout = std::to_string(options.writeTimeoutMs);
    std::vector<const char *> settings{"listening_ports", ports.c_str(), "num_threads",
                                       threads.c_str(), "request_timeout_ms", timeout.c_str(),
                                       // No idle keep-alive connection holds a
                                       // thread that a stop would wait for.
                                       "enable_keep_alive", "no", nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = onRequest;
    callbacks.log_message = onLog;
    if (m_tls)
        callbacks.init_ssl = onInitTls;
    m_starting = true;
    m_context = mg_start(&callbacks, this, settings.data());
    m_starting = false;
    if (!m_context) {
        mg_exit_library();
        if (!m_tlsError.empty())
            throw std::runtime_error("cannot serve HTTPS on " + options.listen + ": " + m_tlsError);
        throw std::runtime_error("cannot listen on " + options.listen + ": " +
                                 StartFailure(m_startMessages));
    }
    for (const std::string &message : m_startMessages)
        LogLine("web: %s", message.c_str());
    m_startMessages.clear();
}

HttpServer::~HttpServer()
{
    const int listening = port();
    std::atomic<bool> stopped = false;
    std::thread knocker([&] {
        while (!stopped) {
            knock(m_options.listen, listening);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    mg_stop(m_context);
    stopped = true;
    knocker.join();
    mg_exit_library();
}

int HttpServer::port() const
{
    mg_server_port ports[4]{};
    const int count = mg_get_server_ports(m_context, 4, ports);
    return count > 0 ? ports[0].port : 0;
}

bool HttpServer::TlsAvailable()
{
    return mg_check_feature(MG_FEATURES_TLS) != 0;
}

int HttpServer::onRequest(mg_connection *connection)
{
    auto *self = static_cast<HttpServer *>(mg_get_user_data(mg_get_context(connection)));
    const int status = self->m_handler(connection);
    return status > 0 ? status : 500;
}

int HttpServer::onInitTls(void *sslContext, void *user)
{
    auto *self = static_cast<HttpServer *>(user);
    auto *context = static_cast<SSL_CTX *>(sslContext);
    if (!UseTlsPolicy(context)) {
        self->m_tlsError = "OpenSSL refused the TLS policy";
        return -1;
    }
    if (SSL_CTX_get_info_callback(context) != AnswerPlainHttp) {
        CivetwebInfoCallback = SSL_CTX_get_info_callback(context);
        SSL_CTX_set_info_callback(context, AnswerPlainHttp);
    }
    // The files were checked with the configuration; they may have changed
    // since.
    const TlsIdentityFault fault =
        UseTlsIdentity(context, self->m_options.tlsCert, self->m_options.tlsKey);
    if (fault.file != TlsIdentityFault::File::None) {
        self->m_tlsError = fault.what;
        return -1;
    }
    return 1; // set up here: civetweb loads no certificate itself
}

int HttpServer::onLog(const mg_connection *connection, const char *message)
{
    // During mg_start the connection is civetweb's stand-in, which knows
    // its context already.
    const mg_context *context = connection ? mg_get_context(connection) : nullptr;
    auto *self = context ? static_cast<HttpServer *>(mg_get_user_data(context)) : nullptr;
    if (self && self->m_starting) {
        self->m_startMessages.emplace_back(message);
        return 1;
    }
    // A handshake that failed, in OpenSSL's words: "sslize error:
    // error:0A00009C:SSL routines::http request". civetweb knows no client
    // address yet at that point.
    const std::string text = message;
    if (text.rfind("sslize error: ", 0) == 0) {
        const std::string reason = text.substr(text.rfind(':') + 1);
        if (reason == "http request")
            LogLine("web: a client sent plain HTTP to the HTTPS port");
        else
            LogLine("web: TLS with a client failed: %s", reason.c_str());
        return 1;
    }
    LogLine("web: %s", message);
    return 1;
}
