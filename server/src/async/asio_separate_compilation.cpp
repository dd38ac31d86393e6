// The one translation unit that compiles the bodies of Asio, Asio SSL and Beast.
// Every other file includes their headers with *_SEPARATE_COMPILATION defined and
// links against this.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
