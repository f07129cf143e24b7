// The one translation unit that compiles Boost.Asio (with its OpenSSL support).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
