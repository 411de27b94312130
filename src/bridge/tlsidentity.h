#pragma once

// A server's TLS identity from PEM files: a certificate (its chain after it)
// and the certificate's private key. The configuration checks the files with
// it; the HTTP server sets up its TLS with it, under the policy below.

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

struct TlsIdentityFault {
    enum class File { None, Certificate, Key };
    File file = File::None; // the file at fault; None: both taken
    std::string what;       // why, naming the file
};

// Puts the certificate and key into `context`, and checks that they belong
// together.
TlsIdentityFault UseTlsIdentity(SSL_CTX *context, const std::string &certFile,
                                const std::string &keyFile);

// What the server's TLS accepts: TLS 1.2 or newer; in TLS 1.2 only suites
// with forward secrecy and an AEAD cipher (ECDHE with AES-GCM or
// ChaCha20-Poly1305; every TLS 1.3 suite is of that kind), the server's
// order first, and no renegotiation. False when OpenSSL refuses the policy.
bool UseTlsPolicy(SSL_CTX *context);
