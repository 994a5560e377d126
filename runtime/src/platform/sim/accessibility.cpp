#include "platform/sim/accessibility.hpp"
#include "platform/sim/operations.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using accessibility::AxError;
using accessibility::Element;
using accessibility::ElementRef;

void AccessibilityModel::reset() { *state_.lock() = State{}; }

void AccessibilityModel::set_trusted(bool trusted) { state_.lock()->trusted = trusted; }

std::optional<float> AccessibilityModel::global_messaging_timeout() const { return state_.lock()->global_timeout; }

nlohmann::ordered_json AccessibilityModel::to_json() const {
    auto s = state_.lock();
    nlohmann::ordered_json timeout = nullptr;
    if (s->global_timeout) timeout = std::strtod(fmt::format("{}", *s->global_timeout).c_str(), nullptr);
    return {{"trusted", s->trusted}, {"messagingTimeout", std::move(timeout)}};
}

bool AccessibilityModel::is_process_trusted() const { return state_.lock()->trusted; }

std::optional<Element> AccessibilityModel::create_system_wide() const {
    auto ref = std::make_shared<ElementRef>();
    ref->kind = ElementRef::Kind::SystemWide;
    return Element(std::move(ref));
}

std::optional<Element> AccessibilityModel::create_application(accessibility::Pid pid) const {
    if (pid <= 0) return std::nullopt;
    auto ref = std::make_shared<ElementRef>();
    ref->kind = ElementRef::Kind::Application;
    ref->pid = pid;
    return Element(std::move(ref));
}

AxError AccessibilityModel::set_messaging_timeout(const Element& element, float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return AxError::IllegalArgument;
    if (element.kind() == ElementRef::Kind::SystemWide) {
        auto s = state_.lock();
        if (seconds == 0.0f)
            s->global_timeout.reset();
        else
            s->global_timeout = seconds;
    }
    element.ref().messaging_timeout.store(seconds, std::memory_order_relaxed);
    return AxError::Success;
}

}  // namespace kiv::platform::sim

namespace kiv::platform::accessibility {

using sim::world;

bool is_process_trusted() { return world().accessibility().is_process_trusted(); }
std::optional<Element> create_system_wide() { return world().accessibility().create_system_wide(); }
std::optional<Element> create_application(Pid pid) { return world().accessibility().create_application(pid); }
AxError set_messaging_timeout(const Element& element, float seconds) {
    return world().accessibility().set_messaging_timeout(element, seconds);
}

}  // namespace kiv::platform::accessibility

namespace kiv::platform::sim {

std::span<const Operation> accessibility_operations() { return {}; }

}  // namespace kiv::platform::sim
