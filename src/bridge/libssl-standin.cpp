// A stand-in for libssl.so, the name civetweb loads OpenSSL's libssl by.
//
// Debian's civetweb 1.15 opens OpenSSL at run time with dlopen("libssl.so")
// and dlopen("libcrypto.so") and takes each function by its name. On Debian 12
// that fails twice: those two names exist only with libssl-dev installed, and
// OpenSSL 3 no longer exports SSL_get_peer_certificate, which civetweb then
// calls through a null pointer on every HTTPS connection.
//
// marlo-bridge loads this library and libcrypto-standin.so before civetweb
// starts its TLS. Their sonames are the two names civetweb asks for, so the
// dynamic loader hands it these instead of looking for files; a function
// looked up here is found in OpenSSL 3 itself (libssl.so.3 and libcrypto.so.3
// are their dependencies), and the one that is missing is supplied below.

#include <openssl/ssl.h>

// OpenSSL 3 keeps the old name as a macro for SSL_get1_peer_certificate; the
// function is defined here under the old name itself.
#undef SSL_get_peer_certificate

extern "C" {

__attribute__((visibility("default"))) X509 *SSL_get_peer_certificate(const SSL *ssl);

// The certificate with a reference the caller frees, as OpenSSL 1.1's
// function of this name returned it (civetweb calls X509_free on it).
X509 *SSL_get_peer_certificate(const SSL *ssl)
{
    return SSL_get1_peer_certificate(ssl);
}

} // extern "C"
