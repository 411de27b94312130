#include "bridge/web.h"

#include "bridge/commands.h"
#include "bridge/httpserver.h"
#include "bridge/log.h"
#include "bridge/metrics.h"
#include "bridge/outputs.h"
#include "bridge/payloads.h"
#include "bridge/webaccess.h"
#include "bridge/webpage.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::int64_t wallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A text from a client as the log may show it: printable ASCII, at most 40.
std::string shown(std::string_view text)
{
    std::string out;
    for (const char c : text.substr(0, 40))
        out += (c >= 0x20 && c < 0x7F && c != '"') ? c : '?';
    return out;
}

const char *reasonOf(int status)
{
    return mg_get_response_code_text(nullptr, status);
}

// Headers on every answer: no page of another site may frame this one (its
// slider could be clicked through an invisible frame), no type is guessed,
// no address leaks in a Referer, and over HTTPS the browser keeps to HTTPS.
std::string commonHeaders(mg_connection *c)
{
    std::string headers = "X-Frame-Options: DENY\r\n"
                          "Content-Security-Policy: frame-ancestors 'none'\r\n"
                          "X-Content-Type-Options: nosniff\r\n"
                          "Referrer-Policy: no-referrer\r\n";
    if (mg_get_request_info(c)->is_ssl)
        headers += "Strict-Transport-Security: max-age=31536000\r\n";
    return headers;
}

// A whole answer with its length; `head`: the headers only.
int reply(mg_connection *c, int status, const char *type, std::string_view body, bool head = false,
          const std::string &extraHeaders = {})
{
    // Head and body in one write: a head sent on its own waits for its
    // acknowledgement before the body follows (Nagle's rule), which made a
    // large scrape several times slower than the same bytes from a file.
    char start[512];
    const int length = std::snprintf(start, sizeof start,
                                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                                     "Cache-Control: no-store\r\n",
                                     status, reasonOf(status), type, body.size());
    std::string text;
    text.reserve(static_cast<std::size_t>(length) + extraHeaders.size() + 2 +
                 (head ? 0 : body.size()));
    text.append(start, static_cast<std::size_t>(length));
    text += commonHeaders(c);
    text += extraHeaders;
    text += "\r\n";
    if (!head)
        text += body;
    mg_write(c, text.data(), text.size());
    return status;
}

int replyJson(mg_connection *c, int status, const nlohmann::json &json, bool head = false,
              const std::string &extraHeaders = {})
{
    return reply(c, status, "application/json", json.dump() + "\n", head, extraHeaders);
}

int replyError(mg_connection *c, int status, const std::string &why,
               const std::string &extraHeaders = {})
{
    return replyJson(c, status, {{"error", why}}, false, extraHeaders);
}

int notAllowed(mg_connection *c, const char *allow)
{
    return replyError(c, 405, std::string("allowed here: ") + allow,
                      std::string("Allow: ") + allow + "\r\n");
}

bool writeAll(mg_connection *c, const std::string &text)
{
    return mg_write(c, text.data(), text.size()) == static_cast<int>(text.size());
}

std::string colourText(std::uint32_t bgr)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", bgr & 0xFF, (bgr >> 8) & 0xFF,
                  (bgr >> 16) & 0xFF);
    return text;
}

} // namespace

WebSide::WebSide(const Setup &setup, const std::vector<KitConfig> &kits, CommandSink commands)
    : m_setup(setup), m_commands(std::move(commands))
{
    m_kits.reserve(kits.size());
    for (std::size_t i = 0; i < kits.size(); ++i) {
        Kit kit;
        kit.name = kits[i].name;
        kit.display = kits[i].display;
        kit.level = kits[i].level;
        kit.served = kits[i].serveText;
        kit.file = i < setup.fileOutputs.size() ? setup.fileOutputs[i]
                                                : KitCommand{kits[i].display, kits[i].level};
        kit.version = ++m_version;
        m_kits.push_back(std::move(kit));
        m_kitByName[kits[i].name] = i;
    }
    HttpServer::Options options;
    options.listen = setup.listen;
    options.tlsCert = setup.tlsCert;
    options.tlsKey = setup.tlsKey;
    // Every stream holds a thread; the rest answer the page, the API and
    // scrapes meanwhile (and the 65th stream's 503).
    options.threads = setup.page ? MaxStreams + 8 : 4;
    options.writeTimeoutMs = setup.writeTimeoutMs;
    m_server =
        std::make_unique<HttpServer>(options, [this](mg_connection *c) { return handle(c); });
}

WebSide::~WebSide()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server.reset();
}

int WebSide::port() const
{
    return m_server->port();
}

bool WebSide::tls() const
{
    return m_server->tls();
}

void WebSide::changed(Kit &kit)
{
    kit.version = ++m_version;
}

void WebSide::pollEnded(std::size_t index, PollResult result, const PanelReadings *readings,
                        std::chrono::steady_clock::duration)
{
    if (result != PollResult::Reply || !readings)
        return;
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        Kit &kit = m_kits.at(index);
        kit.seenAt = wallMs();
        if (!kit.readings || !(*kit.readings == *readings)) {
            kit.readings = *readings;
            changed(kit);
            wake = true;
        }
    }
    if (wake)
        m_wake.notify_all();
}

void WebSide::availabilityChanged(std::size_t index, bool online)
{
    {
        const std::lock_guard lock(m_mutex);
        Kit &kit = m_kits.at(index);
        kit.online = online ? 1 : 0;
        changed(kit);
    }
    m_wake.notify_all();
}

void WebSide::outputsChanged(std::size_t index, const std::string &display, int level)
{
    {
        const std::lock_guard lock(m_mutex);
        Kit &kit = m_kits.at(index);
        kit.display = display;
        kit.level = level;
        changed(kit);
    }
    m_wake.notify_all();
}

void WebSide::servedClients(std::size_t index, std::size_t clients)
{
    {
        const std::lock_guard lock(m_mutex);
        Kit &kit = m_kits.at(index);
        kit.clients = static_cast<int>(clients);
        changed(kit);
    }
    m_wake.notify_all();
}

std::string WebSide::viewLocked(std::size_t index)
{
    Kit &kit = m_kits[index];
    if (kit.viewVersion == kit.version)
        return kit.view;
    nlohmann::json view = {{"i", index},        {"name", kit.name},       {"online", nullptr},
                           {"seenAt", nullptr}, {"display", kit.display}, {"level", kit.level}};
    if (kit.online >= 0)
        view["online"] = kit.online == 1;
    if (kit.seenAt)
        view["seenAt"] = kit.seenAt;
    if (!kit.served.empty()) {
        view["served"] = kit.served;
        view["clients"] = kit.clients;
    }
    nlohmann::json segments = nlohmann::json::array();
    for (const char c : kit.display)
        segments.push_back(EncodeSegment(static_cast<std::uint8_t>(c)));
    view["segments"] = segments;
    if (kit.readings) {
        const PanelReadings &r = *kit.readings;
        view["readings"] = {
            {"temperature", CelsiusText(r.temp)},
            {"unit", "\u00B0C"},
            {"light", r.photo},
            {"lightColour", colourText(PhotoColor(static_cast<std::uint8_t>(r.photo)))},
            {"trimmers", {r.trim1, r.trim2}},
            {"keys", r.keys},
        };
    }
    kit.view = view.dump();
    kit.viewVersion = kit.version;
    return kit.view;
}

int WebSide::handle(mg_connection *c)
{
    const mg_request_info *request = mg_get_request_info(c);
    const std::string path = request->local_uri ? request->local_uri : "";
    const std::string method = request->request_method ? request->request_method : "";
    const bool head = method == "HEAD";
    const bool get = method == "GET" || head;
    const bool post = method == "POST";

    if (path == "/") {
        if (!get)
            return notAllowed(c, "GET, HEAD");
        if (m_setup.page)
            return reply(c, 200, "text/html; charset=utf-8", LabPage, head);
        return reply(c, 200, "text/html; charset=utf-8", LandingPage, head);
    }
    if (path == "/metrics" && m_setup.metrics) {
        if (!get)
            return notAllowed(c, "GET, HEAD");
        std::string text;
        m_setup.metrics->writeExposition(text);
        return reply(c, 200, "text/plain; version=0.0.4; charset=utf-8", text, head);
    }
    if (!m_setup.page)
        return replyError(c, 404, "nothing at " + shown(path));
    if (path == "/events") {
        if (!get)
            return notAllowed(c, "GET, HEAD");
        return serveStream(c);
    }
    if (path == "/api/kits") {
        if (post)
            return serveChange(c, std::nullopt);
        if (!get)
            return notAllowed(c, "GET, HEAD, POST");
        return serveKits(c, head);
    }
    if (path == "/api/access") {
        if (!get)
            return notAllowed(c, "GET, HEAD");
        return serveAccess(c, head);
    }
    if (path == "/api/login") {
        if (!get)
            return notAllowed(c, "GET, HEAD");
        return serveLogin(c, head);
    }
    if (path == "/api/logout") {
        if (!get)
            return notAllowed(c, "GET, HEAD");
        // No challenge: a browser that sent its Basic credentials here drops
        // them (Chromium does) and asks for none.
        return replyJson(c, 401, {{"error", "logged out"}}, head);
    }
    constexpr std::string_view KitPrefix = "/api/kits/";
    if (path.rfind(KitPrefix, 0) == 0) {
        if (!get && !post)
            return notAllowed(c, "GET, HEAD, POST");
        const auto found = m_kitByName.find(path.substr(KitPrefix.size()));
        if (found == m_kitByName.end())
            return replyError(c, 404,
                              "no kit named \"" + shown(path.substr(KitPrefix.size())) + "\"");
        return serveKit(c, found->second, method);
    }
    return replyError(c, 404, "nothing at " + shown(path));
}

nlohmann::json WebSide::apiLocked(std::size_t index) const
{
    const Kit &kit = m_kits[index];
    nlohmann::json entry = {{"name", kit.name},
                            {"availability", nullptr},
                            {"state", nullptr},
                            {"display", kit.display},
                            {"level", kit.level}};
    if (kit.online >= 0)
        entry["availability"] = kit.online == 1 ? "online" : "offline";
    if (!kit.served.empty()) {
        entry["served"] = kit.served;
        entry["clients"] = kit.clients;
    }
    if (kit.readings)
        entry["state"] = nlohmann::json::parse(StatePayload(*kit.readings, kit.display, kit.level,
                                                            kit.served.empty() ? -1 : kit.clients));
    return entry;
}

int WebSide::serveKits(mg_connection *c, bool head)
{
    nlohmann::json kits = nlohmann::json::array();
    {
        const std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_kits.size(); ++i)
            kits.push_back(apiLocked(i));
    }
    return replyJson(c, 200, kits, head);
}

int WebSide::serveKit(mg_connection *c, std::size_t index, const std::string &method)
{
    if (method != "POST") {
        nlohmann::json entry;
        {
            const std::lock_guard lock(m_mutex);
            entry = apiLocked(index);
        }
        return replyJson(c, 200, entry, method == "HEAD");
    }
    return serveChange(c, index);
}

int WebSide::serveChange(mg_connection *c, const std::optional<std::size_t> &only)
{
    const mg_request_info *request = mg_get_request_info(c);
    // Judged from the headers, before any of the body is read: a page of
    // another site cannot drive the kits through the operator's browser, and
    // a client without the right to change them cannot hold a worker with a
    // slow body.
    const auto header = [c](const char *name) -> std::optional<std::string_view> {
        const char *value = mg_get_header(c, name);
        return value ? std::optional<std::string_view>(value) : std::nullopt;
    };
    const ChangeOrigin from =
        JudgeChangeOrigin(header("Content-Type"), header("Sec-Fetch-Site"), header("Origin"),
                          header("Host").value_or(""), request->is_ssl != 0);
    if (from.status != 0)
        return replyError(c, from.status, from.reason);
    const Access allowed = access(c);
    if (!allowed.allowed)
        return replyError(c, allowed.status, allowed.reason,
                          allowed.status == 401 ? "WWW-Authenticate: Basic realm=\"marlo-bridge\", "
                                                  "charset=\"UTF-8\"\r\n"
                                                : "");

    if (request->content_length > static_cast<long long>(MaxBody))
        return replyError(c, 413, "a body of at most " + std::to_string(MaxBody) + " bytes");
    std::string body(MaxBody + 1, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        const int n = mg_read(c, body.data() + got, body.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > MaxBody)
        return replyError(c, 413, "a body of at most " + std::to_string(MaxBody) + " bytes");
    body.resize(got);

    const std::string target = only ? "kit " + m_kits[*only].name : std::string("every kit");
    // {"reset": true} alone: back to the file's values; anything else is a
    // change as MQTT takes it.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    const bool reset = json.is_object() && json.contains("reset");
    std::optional<KitCommand> change;
    std::string error;
    if (reset) {
        if (json.size() != 1 || json["reset"] != true)
            error = "\"reset\" takes true, and nothing beside it";
    } else {
        ParsedCommand parsed = ParseSetJson(body);
        change = std::move(parsed.command);
        error = std::move(parsed.error);
    }
    if (!error.empty()) {
        LogLine("%s: command from the web refused: %s", target.c_str(), error.c_str());
        return replyError(c, 400, error);
    }

    std::vector<std::size_t> kits;
    if (only)
        kits.push_back(*only);
    else
        for (std::size_t i = 0; i < m_kits.size(); ++i)
            kits.push_back(i);
    std::vector<KitCommand> commands;
    nlohmann::json applied = nlohmann::json::array();
    {
        const std::lock_guard lock(m_mutex);
        for (const std::size_t i : kits) {
            const Kit &kit = m_kits[i];
            const KitCommand command = reset ? kit.file : *change;
            commands.push_back(command);
            applied.push_back({{"name", kit.name},
                               {"display", command.display.value_or(kit.display)},
                               {"level", command.level.value_or(kit.level)}});
        }
    }
    // Who asked, for the kit's log line and its state's "changed_by".
    const std::string source = (allowed.user.empty() ? std::string("the page")
                                                     : "web user \"" + shown(allowed.user) + "\"") +
                               " from " + request->remote_addr;
    for (std::size_t k = 0; k < kits.size(); ++k) {
        commands[k].source = source;
        m_commands(kits[k], commands[k]);
    }
    if (only) {
        applied[0].erase("name");
        return replyJson(c, 200, applied[0]);
    }
    return replyJson(c, 200, {{"kits", applied}});
}

int WebSide::serveLogin(mg_connection *c, bool head)
{
    const Access allowed = access(c);
    if (!allowed.allowed && allowed.status == 401)
        // The challenge makes a browser send the credentials a script gave
        // it, and keep them for the page's later requests.
        return replyError(c, 401, allowed.reason,
                          "WWW-Authenticate: Basic realm=\"marlo-bridge\", charset=\"UTF-8\"\r\n");
    if (!allowed.allowed)
        return replyError(c, allowed.status, allowed.reason);
    return replyJson(c, 200, {{"user", allowed.user}}, head);
}

WebSide::Access WebSide::access(mg_connection *c)
{
    const mg_request_info *request = mg_get_request_info(c);
    const char *header = mg_get_header(c, "Authorization");
    Access result;
    if (m_setup.users.empty()) {
        if (IsLoopbackClient(request->remote_addr)) {
            result.allowed = true;
            return result;
        }
        result.status = 403;
        result.reason = "changes are taken only from this machine: the bridge has no users file";
        return result;
    }
    if (!header) {
        result.status = 401;
        result.reason = "log in to change kits";
        return result;
    }
    const auto credentials = ParseBasicAuthorization(header);
    const auto user = credentials ? m_setup.users.find(credentials->user) : m_setup.users.end();
    if (user != m_setup.users.end() && PasswordMatches(credentials->password, user->second)) {
        result.allowed = true;
        result.user = user->first;
        return result;
    }
    // The same delay whatever was wrong, and the password never shown.
    std::this_thread::sleep_for(WrongPasswordDelay);
    if (!credentials)
        LogLine("web: a malformed login from %s", request->remote_addr);
    else if (user == m_setup.users.end())
        LogLine("web: login as unknown user \"%s\" from %s refused",
                shown(credentials->user).c_str(), request->remote_addr);
    else
        LogLine("web: wrong password for user \"%s\" from %s", shown(credentials->user).c_str(),
                request->remote_addr);
    result.status = 401;
    result.reason = "wrong user name or password";
    return result;
}

int WebSide::serveAccess(mg_connection *c, bool head)
{
    const Access allowed = access(c);
    const bool needLogin = !m_setup.users.empty();
    if (!allowed.allowed && allowed.status == 401 && mg_get_header(c, "Authorization"))
        return replyError(c, 401, allowed.reason);
    return replyJson(c, 200,
                     {{"canChange", allowed.allowed},
                      {"login", needLogin},
                      {"user", allowed.user},
                      {"reason", allowed.reason},
                      {"displayCharacters", DisplayCharacterClass()},
                      {"maxLevel", MaxLevel}},
                     head);
}

int WebSide::serveStream(mg_connection *c)
{
    const mg_request_info *request = mg_get_request_info(c);
    const std::string client = request->remote_addr;
    if (++m_streams > MaxStreams) {
        --m_streams;
        LogLine("web: stream from %s refused: %d streams already", client.c_str(), MaxStreams);
        return replyError(c, 503,
                          "already " + std::to_string(MaxStreams) +
                              " live streams, the most this bridge serves; try again later",
                          "Retry-After: 5\r\n");
    }
    struct Release {
        std::atomic<int> &count;
        ~Release() { --count; }
    } release{m_streams};

    mg_printf(c,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n%s\r\n",
              commonHeaders(c).c_str());
    if (std::strcmp(request->request_method, "HEAD") == 0)
        return 200;

    // The snapshot: every kit, in configuration order.
    std::uint64_t sent = 0;
    std::string text =
        "retry: 1000\nevent: snapshot\ndata: {\"now\":" + std::to_string(wallMs()) + ",\"kits\":[";
    {
        std::unique_lock lock(m_mutex);
        for (std::size_t i = 0; i < m_kits.size(); ++i) {
            if (i)
                text += ',';
            text += viewLocked(i);
        }
        sent = m_version;
    }
    text += "]}\n\n";
    if (!writeAll(c, text))
        return 200;

    using Clock = std::chrono::steady_clock;
    constexpr auto Heartbeat = std::chrono::seconds(15);
    Clock::time_point last = Clock::now();
    for (;;) {
        std::unique_lock lock(m_mutex);
        // At most one event every StreamInterval, whatever changed meanwhile.
        m_wake.wait_until(lock, last + StreamInterval, [this] { return m_stopping; });
        const bool woke = m_wake.wait_until(
            lock, last + Heartbeat, [this, sent] { return m_stopping || m_version != sent; });
        if (m_stopping)
            return 200;
        if (!woke) {
            lock.unlock();
            text = ":\n\n"; // a comment: finds a client that has gone
        } else {
            text = "event: kits\ndata: {\"now\":" + std::to_string(wallMs()) + ",\"kits\":[";
            bool first = true;
            for (std::size_t i = 0; i < m_kits.size(); ++i) {
                if (m_kits[i].version <= sent)
                    continue;
                text += (first ? "" : ",") + viewLocked(i);
                first = false;
            }
            sent = m_version;
            lock.unlock();
            text += "]}\n\n";
        }
        last = Clock::now();
        if (!writeAll(c, text)) {
            // A write that failed at once: the client closed the stream (a
            // page reloaded or closed). One that took the whole timeout: the
            // client stopped reading.
            const auto took = Clock::now() - last;
            if (took >= std::chrono::milliseconds(m_setup.writeTimeoutMs) / 2)
                LogLine("web: stream to %s dropped: it read nothing for %d ms", client.c_str(),
                        m_setup.writeTimeoutMs);
            return 200;
        }
    }
}
