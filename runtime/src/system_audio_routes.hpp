// System-audio routes of the control API: mute the output while dictating, restore it afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/http_types.hpp"

namespace kiv::system_audio_routes {

// POST /system-audio/mute: the mute outcome with its record.
boost::asio::awaitable<http::Response> mute(http::Request req);
// POST /system-audio/restore: undoes the change the record describes.
boost::asio::awaitable<http::Response> restore(http::Request req);

}  // namespace kiv::system_audio_routes
