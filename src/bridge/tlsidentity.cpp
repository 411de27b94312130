#include "bridge/tlsidentity.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

TlsIdentityFault UseTlsIdentity(SSL_CTX *context, const std::string &certFile,
                                const std::string &keyFile)
{
    using File = TlsIdentityFault::File;
    const auto reason = [] {
        const char *text = ERR_reason_error_string(ERR_peek_last_error());
        ERR_clear_error();
        return std::string(text ? text : "unknown reason");
    };
    const std::string otherKey =
        "\"" + keyFile + "\" is not the key of the certificate \"" + certFile + "\"";
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1)
        return {File::Certificate,
                "\"" + certFile + "\" is not a PEM certificate (" + reason() + ")"};
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // OpenSSL compares a key with the certificate as it takes it.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            return {File::Key, otherKey};
        }
        return {File::Key, "\"" + keyFile + "\" is not a PEM private key (" + reason() + ")"};
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        return {File::Key, otherKey};
    }
    return {};
}

bool UseTlsPolicy(SSL_CTX *context)
{
    // No SSL 3 or TLS 1.0/1.1: every browser of today speaks TLS 1.2 or 1.3.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return false;
    // Static RSA key exchange (no forward secrecy) and CBC suites are out;
    // so are the anonymous and pre-shared-key suites these names could match.
    if (SSL_CTX_set_cipher_list(context, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!PSK") != 1) {
        ERR_clear_error();
        return false;
    }
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    return true;
}
