// Beast compiled once for the whole program (see asio_impl.cpp).
#include <boost/beast/src.hpp>
