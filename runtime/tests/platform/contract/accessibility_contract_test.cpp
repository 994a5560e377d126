// What every implementation of platform/accessibility.hpp must do.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/accessibility.hpp"
#include "platform/apps.hpp"
#include "platform/contract/desktop.hpp"

namespace kiv::platform::accessibility {
namespace {

using AccessibilityContract = test::desktop::ContractTest;

// Withdrawing the grant does not stop the system-wide element from being created; it is the read
// through it that fails. Callers therefore learn of the missing permission from the read's error
// and not from a null handle.
TEST_F(AccessibilityContract, WithoutTheGrantEveryReadIsRefusedAsDisabled) {
    EXPECT_TRUE(is_process_trusted());
    test::desktop::set_trusted(false);
    EXPECT_FALSE(is_process_trusted());
    const auto system = create_system_wide();
    ASSERT_TRUE(system);
    const auto read = copy_attribute_value(*system, "AXFocusedApplication");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), AxError::APIDisabled);
    test::desktop::set_trusted(true);
    EXPECT_TRUE(is_process_trusted());
}

// Reaches the frontmost application by two routes, through the system-wide element's attribute and
// through its pid, and expects equal elements.
TEST_F(AccessibilityContract, TheSystemWideElementLeadsToTheFrontmostApplication) {
    const auto front = apps::frontmost_application();
    ASSERT_TRUE(front);
    const auto system = create_system_wide();
    ASSERT_TRUE(system);
    EXPECT_EQ(system->kind(), ElementRef::Kind::SystemWide);
    const auto focused = copy_attribute_value(*system, "AXFocusedApplication");
    // A read can succeed and still carry no value, so both levels are tested before the value is
    // opened.
    ASSERT_TRUE(focused && *focused);
    // The attribute value is a variant; get_if gives null when it holds something other than an
    // element.
    const auto* app = std::get_if<Element>(&(*focused)->v);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->kind(), ElementRef::Kind::Application);
    EXPECT_EQ(get_pid(*app), front->pid);
    const auto by_pid = create_application(front->pid);
    ASSERT_TRUE(by_pid);
    EXPECT_EQ(*app, *by_pid) << "the same element, whichever handle";
    // With the grant in place, an unknown name has its own error, distinct from APIDisabled.
    const auto unsupported = copy_attribute_value(*system, "AXNoSuchAttribute");
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), AxError::AttributeUnsupported);
}

// A negative time-out is an illegal argument, while zero is accepted. The call works on the
// system-wide element and on a single application's.
TEST_F(AccessibilityContract, MessagingTimeOuts) {
    const auto system = create_system_wide();
    ASSERT_TRUE(system);
    EXPECT_EQ(set_messaging_timeout(*system, -1.0f), AxError::IllegalArgument);
    EXPECT_EQ(set_messaging_timeout(*system, 2.0f), AxError::Success);
    EXPECT_EQ(set_messaging_timeout(*system, 0.0f), AxError::Success);
    const auto app = create_application(apps::frontmost_application()->pid);
    ASSERT_TRUE(app);
    EXPECT_EQ(set_messaging_timeout(*app, 0.5f), AxError::Success);
}

}  // namespace
}  // namespace kiv::platform::accessibility
