// The one unit that compiles Asio's out-of-line implementation, its TLS layer included. Every other
// unit is built with BOOST_ASIO_SEPARATE_COMPILATION and only declares these functions.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
