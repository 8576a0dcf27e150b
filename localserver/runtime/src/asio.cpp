// The one translation unit that holds Boost.Asio's compiled parts.
#include <boost/asio/impl/src.hpp>
