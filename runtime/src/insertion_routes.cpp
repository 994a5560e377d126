#include "insertion_routes.hpp"

#include <chrono>
#include <exception>

#include "insertion.hpp"
#include "selection.hpp"
#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/run_blocking.hpp"
#include "targeting/macos.hpp"
#include "text_context.hpp"

template <>
struct kiv::json_in::Describe<kiv::insertion::InsertInput> {
    using T = kiv::insertion::InsertInput;
    static constexpr std::string_view name = "InsertInput";
    static constexpr auto fields = std::make_tuple(
        field("text", &T::text), field("focusSnapshot", &T::focus_snapshot), field("sessionId", &T::session_id),
        field("skipRestore", &T::skip_restore, or_default), field("preferPaste", &T::prefer_paste, or_default),
        field("restoreForegroundAfterInsert", &T::restore_foreground_after_insert, or_default),
        field("replaceSelection", &T::replace_selection, or_default));
};

template <>
struct kiv::json_in::Describe<kiv::insertion::SubmitInput> {
    using T = kiv::insertion::SubmitInput;
    static constexpr std::string_view name = "SubmitInput";
    static constexpr auto fields =
        std::make_tuple(field("allowedBundleIds", &T::allowed_bundle_ids, or_default),
                        field("focusSnapshot", &T::focus_snapshot), field("expectedBundleId", &T::expected_bundle_id),
                        field("restoreForegroundAfterSubmit", &T::restore_foreground_after_submit, or_default));
};

namespace kiv::insertion_routes {

namespace {

http::Response json_reply(unsigned status, const nlohmann::ordered_json& body) {
    return http::Response::json(status, reply_text(body));
}

nlohmann::ordered_json submit_reply(bool ok, bool submitted) {
    return nlohmann::ordered_json{{"ok", ok}, {"submitted", submitted}};
}

// The panic text of a worker that threw (the routes answer without it).
constexpr const char* kInsertionTaskPanicked = "blocking task panicked";

}  // namespace

// Each worker runs on the blocking pool; cancelling the handler does not stop it. A worker that failed
// (threw) is answered as each route says; what it threw is not part of the answer.
boost::asio::awaitable<http::Response> insert_text(http::Request req) {
    auto input = http::json_body<insertion::InsertInput>(req);
    if (!input) co_return std::move(input.error());
    const auto deadline = insertion::Clock::now() + insertion::kDeadline;
    auto job = [in = std::move(*input), deadline] { return insertion::insert_blocking(in, deadline); };
    auto work = rt::run_blocking(std::move(job), kInsertionTaskPanicked);
    auto ran = co_await std::move(work);
    const insertion::InsertResponse response = ran ? std::move(*ran) : insertion::join_error_response();
    co_return json_reply(200, response.to_json());
}

boost::asio::awaitable<http::Response> submit(http::Request req) {
    auto input = http::json_body<insertion::SubmitInput>(req);
    if (!input) co_return std::move(input.error());
    const auto deadline = insertion::Clock::now() + insertion::kDeadline;
    auto job = [in = std::move(*input), deadline] { return insertion::submit_blocking(in, deadline); };
    auto work = rt::run_blocking(std::move(job), kInsertionTaskPanicked);
    auto ran = co_await std::move(work);
    // A failed worker: neither ok nor submitted.
    co_return json_reply(200, ran ? submit_reply(ran->ok(), ran->submitted()) : submit_reply(false, false));
}

boost::asio::awaitable<http::Response> read_selection(http::Request) {
    auto work = rt::run_blocking([] { return selection::read_current_selection(); }, kInsertionTaskPanicked);
    auto ran = co_await std::move(work);
    if (!ran) co_return json_reply(500, nlohmann::ordered_json{{"error", "join-error"}});
    const auto& result = *ran;
    if (!result) co_return json_reply(500, nlohmann::ordered_json{{"error", selection::error_code(result.error())}});
    co_return json_reply(200, selection::response_json(*result));
}

boost::asio::awaitable<http::Response> read_text_context(http::Request) {
    // Both the read and its fallback (which asks Accessibility for the target) can wait up to its
    // time-out, so both run on the blocking pool.
    auto job = [] {
        try {
            return text_context::read_current_text_context();
        } catch (const std::exception&) {
            return text_context::TextContextInfo{"", targeting::macos::get_active_target(), std::nullopt, false,
                                                 "unavailable"};
        }
    };
    auto work = rt::run_blocking(std::move(job), kInsertionTaskPanicked);
    auto ran = co_await std::move(work);
    // The target read failed too: unavailable, with no target.
    const text_context::TextContextInfo info =
        ran ? std::move(*ran) : text_context::TextContextInfo{"", {}, std::nullopt, false, "unavailable"};
    co_return json_reply(200, text_context::response_json(info));
}

}  // namespace kiv::insertion_routes
