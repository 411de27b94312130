// A stand-in for libcrypto.so, the name civetweb loads OpenSSL's libcrypto by
// (see libssl-standin.cpp). It defines nothing: every function civetweb looks
// up here is found in its dependency, libcrypto.so.3.
