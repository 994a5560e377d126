/*
 * Turns one line of JSON into a call on the simulated world and the outcome back into one line of
 * JSON. handle_request_line parses the text, and apply_request looks up the name under "op", first
 * in the local table and then in those supplied by other modules. The handler found there reads
 * its own arguments and answers only the members that follow "ok". Failures travel as Result
 * errors until handle_request_line renders them, and it turns standard exceptions into error
 * replies as well.
 */
#include "platform/sim/control.hpp"
#include "platform/sim/discovery.hpp"
#include "platform/sim/operations.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/sim/op_args.hpp"
#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A missing bundle identifier or name becomes JSON null instead of being left out, so a client can
// rely on all three members.
ojson app_summary(const apps::RunningApplication& app) {
    return {{"pid", app.pid},
            {"bundleId", app.bundle_identifier ? ojson(*app.bundle_identifier) : ojson(nullptr)},
            {"name", app.localized_name ? ojson(*app.localized_name) : ojson(nullptr)}};
}

Result<ojson> op_ping(const json&) { return ojson::object(); }

Result<ojson> op_state(const json&) { return ojson{{"state", world().state()}}; }

Result<ojson> op_set_trust(const json& req) {
    KIV_TRY(bool trusted, req_bool(req, "set_trust", "trusted"));
    world().accessibility().set_trusted(trusted);
    return ojson::object();
}

Result<ojson> op_focus_app(const json& req) {
    KIV_TRY(std::string bundle_id, req_string(req, "focus_app", "bundleId"));
    KIV_TRY_VOID(world().apps().focus_app(bundle_id));
    // Read back after the switch, so the reply tells which application is really in front, or null
    // when there is none.
    auto front = world().apps().frontmost_application();
    return ojson{{"frontmost", front ? app_summary(*front) : ojson(nullptr)}};
}

Result<ojson> op_add_input_device(const json& req) {
    constexpr std::string_view op = "add_input_device";
    NewInputDevice wanted;
    KIV_TRY(wanted.uid, req_string(req, op, "uid"));
    KIV_TRY(auto name, opt_string(req, op, "name"));
    // Without a name the device is called by its uid: {"uid":"mic2"} gives the name "mic2". The
    // uid is copied, not moved, because the device still needs it.
    wanted.name = name ? std::move(*name) : wanted.uid;
    KIV_TRY(auto rate, opt_number(req, op, "sampleRate"));
    // An absent rate or channel count leaves the default that NewInputDevice brings along.
    if (rate) wanted.sample_rate = *rate;
    // The limit passed here is what makes the narrowing cast below lossless.
    KIV_TRY(auto channels, opt_uint(req, op, "channels", UINT32_MAX));
    if (channels) wanted.channels = static_cast<std::uint32_t>(*channels);
    KIV_TRY(auto make_default, opt_bool(req, op, "makeDefault"));
    wanted.make_default = make_default.value_or(false);
    KIV_TRY(auto id, world().audio().add_input_device(std::move(wanted)));
    return ojson{{"id", id}};
}

Result<ojson> op_remove_input_device(const json& req) {
    KIV_TRY(std::string uid, req_string(req, "remove_input_device", "uid"));
    KIV_TRY_VOID(world().audio().remove_input_device(uid));
    return ojson::object();
}

Result<ojson> op_set_pasteboard_text(const json& req) {
    KIV_TRY(std::string value, req_string(req, "set_pasteboard_text", "text"));
    return ojson{{"changeCount", world().pasteboard().set_text(value)}};
}

Result<ojson> op_get_pasteboard_text(const json&) {
    auto& pb = world().pasteboard();
    auto value = pb.string_for_type(pasteboard::kTypeString);
    return ojson{{"text", value ? ojson(*value) : ojson(nullptr)}, {"changeCount", pb.change_count()}};
}

constexpr Operation kOperations[] = {
    {"ping", op_ping},
    {"state", op_state},
    {"set_trust", op_set_trust},
    {"focus_app", op_focus_app},
    {"add_input_device", op_add_input_device},
    {"remove_input_device", op_remove_input_device},
    {"set_pasteboard_text", op_set_pasteboard_text},
    {"get_pasteboard_text", op_get_pasteboard_text},
};

// Indent -1 keeps the reply on one line, and line feeds inside strings are escaped, so the line
// feed can serve as the end of a reply. Invalid UTF-8 is replaced instead of making dump throw.
std::string dump_line(const ojson& reply) { return reply.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

Result<ojson> apply_request(const json& request) {
    if (!request.is_object()) return fail("request must be a JSON object");
    auto it = request.find("op");
    if (it == request.end()) return fail("missing member \"op\"");
    if (!it->is_string()) return fail("member \"op\" must be a string");
    const auto& name = it->get_ref<const std::string&>();
    // The local table is searched first, so its entry wins if another table has the same name.
    for (const auto& op : kOperations)
        if (op.name == name) return op.apply(request);
    for (auto table : {audio_operations(), apps_operations(), accessibility_operations(), pasteboard_operations(),
                       keyboard_operations()})
        for (const auto& op : table)
            if (op.name == name) return op.apply(request);
    // These entries are pairs, not Operation objects, and therefore need a loop of their own.
    for (const auto& [op_name, apply] : discovery_operations())
        if (op_name == name) return apply(request);
    return failf("unknown op \"{}\"", name);
}

std::string error_reply(std::string_view text) { return dump_line(ojson{{"ok", false}, {"error", std::string(text)}}); }

std::string handle_request_line(std::string_view line) {
    try {
        // Lines ended by CR LF and by LF alone are treated alike; a line holding only the CR
        // becomes empty and gets the reply for invalid JSON.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        json request;
        try {
            request = json::parse(line);
        } catch (const json::parse_error& e) {
            return error_reply(fmt::format("request is not valid JSON: {}", e.what()));
        }
        auto result = apply_request(request);
        if (!result) return error_reply(result.error().full());
        // The ordered object keeps insertion order, so "ok" comes first; ping, which adds nothing,
        // gives {"ok":true}.
        ojson reply{{"ok", true}};
        for (auto& [key, value] : result->items()) reply[key] = std::move(value);
        return dump_line(reply);
    } catch (const std::exception& e) {
        return error_reply(fmt::format("internal error: {}", e.what()));
    }
}

}  // namespace kiv::platform::sim
