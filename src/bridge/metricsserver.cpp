/*
 * Runs an embedded civetweb server that answers GET and HEAD for a landing page and the current
 * metrics text. The constructor starts civetweb with a State as its user data, and the static
 * callbacks get back to that State through the connection's context. Requests run on civetweb's
 * worker threads, which read the caller's Metrics by reference, so it must outlive the server.
 */
#include "bridge/metricsserver.h"

#include "bridge/metrics.h"

#include <civetweb.h>

#include <cstring>
#include <stdexcept>

namespace {

// The page at /: a scrape target's usual landing page, a link to /metrics.
constexpr const char LandingPage[] =
    "<!DOCTYPE html>\n<html><head><title>marlo-bridge</title></head>\n"
    "<body><h1>marlo-bridge</h1>\n<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

void Respond(mg_connection *connection, const char *type, const char *body, std::size_t size,
             bool head)
{
    mg_printf(connection,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Connection: close\r\n\r\n",
              type, size);
    // HEAD gets the same headers as GET, Content-Length included, but no body.
    if (!head)
        mg_write(connection, body, size);
}

} // namespace

struct MetricsServer::State {
    const Metrics &metrics;
    std::string error; // civetweb's complaint while starting
    mg_context *context = nullptr;

    // civetweb asks this about every request: "/" and "/metrics" are
    // answered here, anything else (0) civetweb answers with 404 (it serves
    // no folder).
    static int beginRequest(mg_connection *connection)
    {
        const mg_request_info *request = mg_get_request_info(connection);
        const auto *state =
            static_cast<const State *>(mg_get_user_data(mg_get_context(connection)));
        const bool head = std::strcmp(request->request_method, "HEAD") == 0;
        if (!head && std::strcmp(request->request_method, "GET") != 0)
            return 0;
        // local_uri carries no query string, so "/metrics?x=1" matches below as well.
        if (std::strcmp(request->local_uri, "/") == 0) {
            // The size leaves out the array's terminating NUL.
            Respond(connection, "text/html; charset=utf-8", LandingPage, sizeof LandingPage - 1,
                    head);
            return 200;
        }
        if (std::strcmp(request->local_uri, "/metrics") == 0) {
            std::string body;
            // With two workers, two scrapes can be in here at once on the same Metrics; each fills
            // its own body.
            state->metrics.writeExposition(body);
            Respond(connection, Metrics::ContentType, body.data(), body.size(), head);
            return 200;
        }
        return 0;
    }

    static int logMessage(const mg_connection *connection, const char *message)
    {
        auto *state = static_cast<State *>(mg_get_user_data(mg_get_context(connection)));
        // Only the first message is kept, so later ones don't replace it in the constructor's
        // exception.
        if (state && state->error.empty())
            state->error = message;
        return 1; // not to stderr: the error is thrown, or the request answered
    }
};

MetricsServer::MetricsServer(const std::string &listen, const Metrics &metrics)
    : m_state(std::make_unique<State>(State{metrics, {}, nullptr}))
{
    mg_init_library(0);
    mg_callbacks callbacks{};
    callbacks.begin_request = State::beginRequest;
    callbacks.log_message = State::logMessage;
    const char *options[] = {"listening_ports", listen.c_str(), "num_threads", "2", nullptr};
    m_state->context = mg_start(&callbacks, m_state.get(), options);
    if (!m_state->context) {
        const std::string reason = m_state->error.empty() ? "" : ": " + m_state->error;
        // The destructor doesn't run after this throw, so mg_stop never sees the null context;
        // m_state is still freed.
        throw std::runtime_error("cannot serve metrics on " + listen + reason);
    }
}

MetricsServer::~MetricsServer()
{
    // Waits for the workers to end; m_state is destroyed only after this body, so callbacks never
    // outlive their State.
    mg_stop(m_state->context);
}

int MetricsServer::port() const
{
    // Room for one entry: with several listening addresses, only the first one's port is returned.
    mg_server_port ports[1]{};
    const int count = mg_get_server_ports(m_state->context, 1, ports);
    return count > 0 ? ports[0].port : 0;
}
