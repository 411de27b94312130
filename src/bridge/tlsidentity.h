#pragma once

// A server's TLS identity from PEM files: a certificate (its chain after it)
// and the certificate's private key. The configuration checks the files with
// it; the HTTP server sets up its TLS with it.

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
