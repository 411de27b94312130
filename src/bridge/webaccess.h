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
