// TLS client contexts of the test peers that trust exactly one server certificate: the one whose SHA-256
// fingerprint (64 lower-case hex digits) they were given, as the phone and watch apps pin the desktop.
#pragma once

#include <string>

namespace boost::asio::ssl {
class context;
}

namespace kiv::test {

void pin_fingerprint(boost::asio::ssl::context& ctx, std::string fingerprint);

}  // namespace kiv::test
