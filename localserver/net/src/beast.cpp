// The one translation unit that holds Boost.Beast's and Asio TLS's compiled parts.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
