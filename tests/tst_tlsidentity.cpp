// The bridge's TLS: which handshakes a server under UseTlsPolicy completes,
// with a client held to one protocol and one suite at a time. Both ends run
// in memory (a BIO pair), with a certificate and an RSA key made here: an RSA
// key is what lets a client ask for static RSA key exchange at all.

#include "bridge/tlsidentity.h"

#include <doctest/doctest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T *p) const { Free(p); }
};
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

// A self-signed certificate for an RSA key, as PEM files in a folder of the
// test's own; removed with the fixture.
struct RsaIdentity {
    std::filesystem::path folder;
    std::string cert;
    std::string key;

    RsaIdentity()
    {
        char name[] = "/tmp/tst_tlsidentity.XXXXXX";
        REQUIRE(mkdtemp(name));
        folder = name;
        cert = (folder / "cert.pem").string();
        key = (folder / "key.pem").string();
        std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> pkey(EVP_RSA_gen(2048));
        REQUIRE(pkey);
        std::unique_ptr<X509, Deleter<X509_free>> x509(X509_new());
        X509_set_version(x509.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
        X509_NAME *subject = X509_get_subject_name(x509.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("marlo"), -1, -1, 0);
        X509_set_issuer_name(x509.get(), subject);
        X509_set_pubkey(x509.get(), pkey.get());
        REQUIRE(X509_sign(x509.get(), pkey.get(), EVP_sha256()) > 0);
        FILE *out = std::fopen(cert.c_str(), "w");
        REQUIRE(out);
        PEM_write_X509(out, x509.get());
        std::fclose(out);
        out = std::fopen(key.c_str(), "w");
        REQUIRE(out);
        PEM_write_PrivateKey(out, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
    }
    ~RsaIdentity() { std::filesystem::remove_all(folder); }
};

// Drives both ends until the handshake completes or one of them gives up;
// the suite agreed on, or "" when there was none.
std::string Handshake(SSL_CTX *server, SSL_CTX *client)
{
    const Ssl s(SSL_new(server));
    const Ssl c(SSL_new(client));
    BIO *serverBio = nullptr;
    BIO *clientBio = nullptr;
    REQUIRE(BIO_new_bio_pair(&serverBio, 0, &clientBio, 0) == 1);
    SSL_set_bio(s.get(), serverBio, serverBio);
    SSL_set_bio(c.get(), clientBio, clientBio);
    SSL_set_accept_state(s.get());
    SSL_set_connect_state(c.get());
    const auto waiting = [](SSL *ssl, int result) {
        const int error = SSL_get_error(ssl, result);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    };
    for (int round = 0; round < 20; ++round) {
        const int fromClient = SSL_do_handshake(c.get());
        const int fromServer = SSL_do_handshake(s.get());
        if (fromClient == 1 && fromServer == 1)
            return SSL_get_cipher_name(c.get());
        if ((fromClient != 1 && !waiting(c.get(), fromClient)) ||
            (fromServer != 1 && !waiting(s.get(), fromServer))) {
            ERR_clear_error();
            return "";
        }
    }
    FAIL("the handshake neither completed nor failed in 20 rounds");
    return "";
}

// A client that speaks only `version` and, in TLS 1.2 and older, only the
// suite `suite`, at OpenSSL's lowest security level, so that only the
// server's policy can refuse what it offers.
Context Client(int version, const char *suite)
{
    Context client(SSL_CTX_new(TLS_client_method()));
    REQUIRE(client);
    SSL_CTX_set_security_level(client.get(), 0);
    SSL_CTX_set_min_proto_version(client.get(), version);
    SSL_CTX_set_max_proto_version(client.get(), version);
    if (version != TLS1_3_VERSION)
        REQUIRE(SSL_CTX_set_cipher_list(client.get(), suite) == 1);
    return client;
}

} // namespace

TEST_CASE("the TLS policy takes forward-secret AEAD suites and TLS 1.3, and nothing older or "
          "weaker")
{
    const RsaIdentity identity;
    const Context server(SSL_CTX_new(TLS_server_method()));
    REQUIRE(server);
    REQUIRE(UseTlsPolicy(server.get()));
    REQUIRE(UseTlsIdentity(server.get(), identity.cert, identity.key).file ==
            TlsIdentityFault::File::None);

    struct Row {
        const char *name;
        int version;
        const char *suite;
        bool taken;
    };
    const Row rows[] = {
        {"TLS 1.3", TLS1_3_VERSION, "", true},
        {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"TLS 1.2, ECDHE with ChaCha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        // no forward secrecy: the session key travels under the server's RSA key
        {"TLS 1.2, static RSA with AES-GCM", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
        {"TLS 1.2, static RSA with AES-CBC", TLS1_2_VERSION, "AES256-SHA256", false},
        // forward secrecy, but CBC with a MAC rather than an AEAD cipher
        {"TLS 1.2, ECDHE with AES-CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false},
        {"TLS 1.2, finite-field DHE", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
        {"TLS 1.1, ECDHE", TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", false},
    };
    for (const Row &row : rows) {
        CAPTURE(row.name);
        const Context client = Client(row.version, row.suite);
        const std::string agreed = Handshake(server.get(), client.get());
        if (row.taken)
            CHECK_FALSE(agreed.empty());
        else
            CHECK_MESSAGE(agreed.empty(), "agreed on " << agreed);
    }
}
