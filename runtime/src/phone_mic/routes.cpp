/*
 * Turns the phone-microphone requests of the control API into calls on PhoneMic, and the results
 * into JSON replies. The Reader and Describe specialisations tell http::json_body how to fill the
 * input structs. A handler that reads a body parses it first and returns the parser's own error
 * response on failure, so PhoneMic receives only input that parsed. The handlers share no state.
 */
#include "phone_mic/routes.hpp"

#include <nlohmann/json.hpp>

#include "support/http_json.hpp"
#include "support/json_out.hpp"

namespace kiv::json_in {

// Accepts exactly the two lower-case names, so "Phone" is refused. A refused value leaves `out` as
// it was.
template <>
struct Reader<phone_mic::DeviceKind> {
    static std::string expected() { return "one of `phone`, `watch`"; }
    static bool read(const nlohmann::json& v, phone_mic::DeviceKind& out, detail::Context& ctx) {
        // get_ptr gives null instead of throwing when the value is no string, so a number such as
        // 3 ends in the type error below.
        const auto* s = v.get_ptr<const std::string*>();
        if (!s) return ctx.fail_type(v, "a string");
        if (*s == "phone")
            out = phone_mic::DeviceKind::Phone;
        else if (*s == "watch")
            out = phone_mic::DeviceKind::Watch;
        else
            return ctx.fail("unknown variant `" + *s + "`, expected one of `phone`, `watch`");
        return true;
    }
};

template <>
struct Describe<phone_mic::DeviceInput> {
    using T = phone_mic::DeviceInput;
    static constexpr std::string_view name = "DeviceInput";
    // The quoted names are the JSON form that callers send. Changing one changes the API, while
    // renaming the C++ member does not.
    static constexpr auto fields =
        std::make_tuple(field("deviceId", &T::deviceId), field("kind", &T::kind, or_default),
                        field("parentDeviceId", &T::parentDeviceId), field("name", &T::name, or_default),
                        field("key", &T::key));
};

template <>
struct Describe<phone_mic::ConfigInput> {
    using T = phone_mic::ConfigInput;
    static constexpr std::string_view name = "ConfigInput";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &T::enabled), field("desktopId", &T::desktopId, or_default),
        field("desktopName", &T::desktopName, or_default), field("stateDir", &T::stateDir),
        field("preferredPort", &T::preferredPort, or_default), field("devices", &T::devices, or_default),
        field("revokedWatchIds", &T::revokedWatchIds, or_default));
};

}  // namespace kiv::json_in

namespace kiv::phone_mic::routes {

namespace {

struct PairingInput {
    std::optional<std::uint64_t> ttlSeconds;
};

struct SessionStateInput {
    std::string captureId;
    std::string phase;
    std::optional<std::string> code;
};

// For replies built as plain nlohmann::json, which sorts its members: `delivered` comes out before
// `ok`.
http::Response phone_json_reply(unsigned status, const nlohmann::json& v) { return http::Response::json(status, event_line_text(v)); }

}  // namespace

}  // namespace kiv::phone_mic::routes

// The namespace is closed above because a specialisation must stand in a namespace that encloses
// its template, and it must come before the handler that parses the type.
template <>
struct kiv::json_in::Describe<kiv::phone_mic::routes::PairingInput> {
    using T = kiv::phone_mic::routes::PairingInput;
    static constexpr std::string_view name = "PairingInput";
    static constexpr auto fields = std::make_tuple(field("ttlSeconds", &T::ttlSeconds));
};

template <>
struct kiv::json_in::Describe<kiv::phone_mic::routes::SessionStateInput> {
    using T = kiv::phone_mic::routes::SessionStateInput;
    static constexpr std::string_view name = "SessionStateInput";
    static constexpr auto fields =
        std::make_tuple(field("captureId", &T::captureId), field("phase", &T::phase), field("code", &T::code));
};

namespace kiv::phone_mic::routes {

boost::asio::awaitable<http::Response> config(PhoneMic phone_mic, http::Request req) {
    auto body = http::json_body<ConfigInput>(req);
    if (!body) co_return std::move(body.error());
    // The reply is 200 whatever the report says, so a caller has to read the report itself.
    auto report = co_await phone_mic.apply_config(std::move(*body));
    co_return http::Response::json(200, reply_text(report));
}

boost::asio::awaitable<http::Response> status(PhoneMic phone_mic, http::Request) {
    co_return http::Response::json(200, reply_text(phone_mic.status()));
}

boost::asio::awaitable<http::Response> pairing(PhoneMic phone_mic, http::Request req) {
    std::optional<std::uint64_t> ttl;
    // The Content-Type header decides whether there is a body to read. Without it any body is
    // ignored and `ttl` stays empty; with it the body must parse.
    if (req.has_content_type) {
        auto body = http::json_body<PairingInput>(req);
        if (!body) co_return std::move(body.error());
        ttl = body->ttlSeconds;
    }
    auto report = phone_mic.create_pairing(ttl);
    if (!report) co_return phone_json_reply(409, nlohmann::json{{"error", "not_listening"}});
    // Ordered JSON keeps `code` ahead of `expiresAt` as inserted here.
    nlohmann::ordered_json r;
    r["code"] = report->code;
    r["expiresAt"] = report->expires_at;
    co_return http::Response::json(200, reply_text(r));
}

boost::asio::awaitable<http::Response> pairing_cancel(PhoneMic phone_mic, http::Request) {
    phone_mic.cancel_pairing();
    co_return phone_json_reply(200, nlohmann::json{{"ok", true}});
}

boost::asio::awaitable<http::Response> session_state(PhoneMic phone_mic, http::Request req) {
    auto body = http::json_body<SessionStateInput>(req);
    if (!body) co_return std::move(body.error());
    static constexpr std::string_view phases[] = {"recording", "transcribing", "correcting", "inserting",
                                                  "done",      "error",        "cancelled"};
    // Exact match, checked before anything is forwarded: "Done" or an empty phase gets 400 and
    // reaches no device.
    if (std::find(std::begin(phases), std::end(phases), body->phase) == std::end(phases))
        co_return phone_json_reply(400, nlohmann::json{{"error", "unknown_phase"}});
    // False is no HTTP error: the reply is still 200 with `ok` true, and only `delivered` tells
    // the caller.
    bool delivered = phone_mic.forward_session_state(body->captureId, body->phase, body->code);
    co_return phone_json_reply(200, nlohmann::json{{"delivered", delivered}, {"ok", true}});
}

}  // namespace kiv::phone_mic::routes
