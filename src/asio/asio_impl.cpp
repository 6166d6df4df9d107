// Asio (with SSL) compiled once for the whole program: every target that uses Asio links
// tavro_asio and sees BOOST_ASIO_SEPARATE_COMPILATION, so the headers carry declarations
// only. Keeps each networking translation unit's compile time down.
#include <boost/asio/impl/src.hpp>
#ifndef _WIN32  // the Windows build has no OpenSSL: its TLS is the system's, through WinHTTP
#include <boost/asio/ssl/impl/src.hpp>
#endif
