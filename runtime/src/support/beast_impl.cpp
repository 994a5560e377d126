// The one unit that compiles Beast's out-of-line implementation (HTTP parser, WebSocket helpers,
// errors). Every other unit is built with BOOST_BEAST_SEPARATE_COMPILATION and only declares them.
#include <boost/beast/src.hpp>
