#pragma once

// Who may change a kit through the lab page or its API: with a users file,
// whoever logs in (HTTP Basic, checked against bcrypt hashes as `htpasswd -B`
// writes them); without one, only clients on the loopback interface.

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The bcrypt costs a users file may use: a login checks one hash, and a
// flood of wrong logins checks one each, so a cost that takes seconds is a
// way to stop the bridge.
constexpr int MinBcryptCost = 4;
constexpr int MaxBcryptCost = 14;
constexpr int DefaultBcryptCost = 10;

// Reads `file`: one "name:hash" a line (bcrypt, "$2y$", "$2b$" or "$2a$", of
// a cost from MinBcryptCost to MaxBcryptCost); empty lines and lines starting
// with '#' are skipped. False with `error` ("FILE line N: ...", never a hash)
// when the file cannot be read or a line is not of that form.
bool ReadUsersFile(const std::string &file, std::map<std::string, std::string> &users,
                   std::string &error);

// Whether `password` matches the bcrypt `hash` (libcrypt's crypt_r).
bool PasswordMatches(const std::string &password, const std::string &hash);

// A client address as civetweb gives it ("127.0.0.1", "::1",
// "::ffff:127.0.0.5"): whether it is a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackClient(std::string_view address);

struct BasicCredentials {
    std::string user;
    std::string password;
};
// The credentials of an "Authorization: Basic ..." header; nothing when the
// header is of another kind or not base64 of "user:password".
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// Whether a request that changes a kit comes from the lab page itself,
// judged from its headers before its body is read. A web page of another
// site can make the operator's browser send a POST (a form, or a script's
// "no-cors" fetch) with the operator's address and cached login, but not
// with a JSON body's type, and the browser names the site it comes from.
struct ChangeOrigin {
    int status = 0;     // 0: taken; 415 or 403: refused
    std::string reason; // for the refusal's answer
};
// `contentType`, `fetchSite` (Sec-Fetch-Site) and `origin` as the request
// has them, nothing for a header it lacks; `host` its Host header; `tls`:
// the request came over HTTPS. The type must be application/json (415);
// Sec-Fetch-Site, when sent, same-origin or none, and Origin, when sent, the
// page's own origin (403). Clients that are no browser (curl, scripts) send
// neither of the last two.
ChangeOrigin JudgeChangeOrigin(std::optional<std::string_view> contentType,
                               std::optional<std::string_view> fetchSite,
                               std::optional<std::string_view> origin, std::string_view host,
                               bool tls);
