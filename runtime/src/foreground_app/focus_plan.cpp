#include "foreground_app/focus_plan.hpp"

#include "foreground_app/macos.hpp"
#include "support/log.hpp"

namespace kiv::foreground_app {

std::string_view plan_name(FocusPlan plan) {
    switch (plan) {
        case FocusPlan::InPlace: return "InPlace";
        case FocusPlan::MovedAway: return "MovedAway";
        case FocusPlan::RestoreCaptured: return "RestoreCaptured";
        case FocusPlan::Unknown: return "Unknown";
    }
    return "Unknown";
}

bool names_an_app(std::string_view text) {
    if (text.empty() || text == "unknown" || text == "no-foreground") return false;
    if (text.starts_with("focus-")) return false;
    if (text.find('.') != std::string_view::npos) return true;
    return text.starts_with("pid-") || text.starts_with("hwnd-");
}

FocusPlan focus_plan(std::string_view captured, const std::optional<std::string>& frontmost,
                     const std::optional<std::string>& host) {
    if (!frontmost) return FocusPlan::Unknown;
    if (!names_an_app(captured)) return FocusPlan::InPlace;  // nothing to compare with
    if (*frontmost == captured) return FocusPlan::InPlace;
    if (host && *frontmost == *host) return FocusPlan::RestoreCaptured;
    return FocusPlan::MovedAway;
}

FocusPlan focus_plan_now(std::string_view captured) {
    std::optional<std::string> frontmost;
    if (auto app = macos::frontmost_app()) frontmost = std::move(app->identifier);
    const auto host = macos::host_identifier();
    const auto plan = focus_plan(captured, frontmost, host);
    log_area("focus", "plan={} captured={} frontmost={} host={}", plan_name(plan), captured,
             frontmost.value_or("?"), host.value_or("?"));
    return plan;
}

}  // namespace kiv::foreground_app
