// Typed JSON request bodies for route handlers: the record, or the framework's 400/422 answer.
#pragma once

#include <expected>

#include "support/http_types.hpp"
#include "support/json_in.hpp"

namespace kiv::http {

template <class T>
std::expected<T, Response> json_body(const Request& req) {
    auto r = json_in::read<T>(req.body);
    if (!r) return std::unexpected(json_rejection(r.error().kind == json_in::ReadError::Kind::Syntax, r.error().message));
    return std::move(*r);
}

}  // namespace kiv::http
