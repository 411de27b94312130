#include "bridge/webaccess.h"

#include <crypt.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

bool ReadUsersFile(const std::string &file, std::map<std::string, std::string> &users,
                   std::string &error)
{
    // Read whole first, so that the system's reason comes with a refusal
    // ("No such file or directory", "Permission denied", "Is a directory").
    std::string text;
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int failure = descriptor < 0 ? errno : 0;
    for (char buffer[4096]; failure == 0;) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno != EINTR)
            failure = errno;
        else if (got == 0)
            break;
        else if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    if (descriptor >= 0)
        close(descriptor);
    if (failure != 0) {
        error = "cannot read \"" + file + "\": " + std::strerror(failure);
        return false;
    }
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t colon = line.find(':');
        const std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        const bool bcrypt = hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
                            (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
        const bool costDigits = bcrypt && std::isdigit(static_cast<unsigned char>(hash[4])) &&
                                std::isdigit(static_cast<unsigned char>(hash[5])) && hash[6] == '$';
        if (colon == 0 || colon == std::string::npos || !costDigits) {
            error = "\"" + file + "\" line " + std::to_string(number) +
                    ": not name:bcrypt-hash (htpasswd -B writes those)";
            return false;
        }
        // Each step of the cost doubles a login's work: 14 takes about a
        // second of a core here, 31 a day and a half. Below 4 is no bcrypt.
        const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
        if (cost < MinBcryptCost || cost > MaxBcryptCost) {
            error = "\"" + file + "\" line " + std::to_string(number) + ": bcrypt cost " +
                    std::to_string(cost) + " is outside " + std::to_string(MinBcryptCost) + " to " +
                    std::to_string(MaxBcryptCost) + " (htpasswd -B -C " +
                    std::to_string(DefaultBcryptCost) + " writes a hash of cost " +
                    std::to_string(DefaultBcryptCost) + ")";
            return false;
        }
        users[line.substr(0, colon)] = hash;
    }
    if (users.empty()) {
        error = "\"" + file + "\" names no user";
        return false;
    }
    return true;
}

bool PasswordMatches(const std::string &password, const std::string &hash)
{
    // crypt_data is large (about 32 KB): not on a worker thread's stack.
    const auto data = std::make_unique<crypt_data>();
    const char *result = crypt_r(password.c_str(), hash.c_str(), data.get());
    if (!result || result[0] == '*')
        return false;
    const std::string_view computed(result);
    if (computed.size() != hash.size())
        return false;
    unsigned char difference = 0; // every byte compared, whatever differs first
    for (std::size_t i = 0; i < hash.size(); ++i)
        difference |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    return difference == 0;
}

bool IsLoopbackClient(std::string_view address)
{
    constexpr std::string_view Mapped = "::ffff:";
    if (address.substr(0, Mapped.size()) == Mapped)
        address.remove_prefix(Mapped.size());
    if (address == "::1")
        return true;
    // 127.x.y.z: the first part exactly "127", then three more dotted parts.
    if (address.substr(0, 4) != "127.")
        return false;
    int dots = 0;
    int digits = 0;
    for (const char c : address.substr(4)) {
        if (c == '.') {
            if (digits == 0)
                return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3)
                return false;
        } else {
            return false;
        }
    }
    return dots == 2 && digits > 0;
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header)
{
    constexpr std::string_view Scheme = "Basic ";
    if (header.size() <= Scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < Scheme.size(); ++i)
        if ((header[i] | 0x20) != (Scheme[i] | 0x20))
            return std::nullopt;
    header.remove_prefix(Scheme.size());
    while (!header.empty() && header.front() == ' ')
        header.remove_prefix(1);
    std::string decoded;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : header) {
        int value = -1;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        }
        if (value < 0 || padding > 0)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (padding > 2 || (header.size() % 4) != 0)
        return std::nullopt;
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

ChangeOrigin JudgeChangeOrigin(std::optional<std::string_view> contentType,
                               std::optional<std::string_view> fetchSite,
                               std::optional<std::string_view> origin, std::string_view host,
                               bool tls)
{
    // The media type alone: "application/json; charset=utf-8" is JSON too.
    const std::string_view type =
        contentType ? trimmed(contentType->substr(0, contentType->find(';'))) : "";
    if (lowered(type) != "application/json")
        return {415, "a change is a JSON body sent as Content-Type: application/json"};
    if (fetchSite) {
        const std::string site = lowered(trimmed(*fetchSite));
        if (site != "same-origin" && site != "none")
            return {403, "a change comes from the lab page itself, not from another site"};
    }
    if (origin) {
        const std::string own = std::string(tls ? "https://" : "http://") + lowered(host);
        if (lowered(trimmed(*origin)) != own)
            return {403, "a change comes from the lab page itself, not from another origin"};
    }
    return {};
}
