// What the platform contract suites need beyond the platform interfaces: putting the desktop in a known
// state and acting as its user. The suites call only these and the interfaces of platform/*.hpp; each
// implementation of the platform layer supplies its own version of these functions.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/apps.hpp"

namespace kiv::test::desktop {

// Back to the starting desktop: Accessibility granted, secure input off, the US keyboard layout with no
// key down, a default microphone, an application in front with a window, an empty pasteboard.
// Listeners, observers and taps of the suites are gone.
void reset();

// The user launches an application (it stays behind the frontmost one): its pid.
platform::apps::Pid launch(const std::string& bundle_id, const std::string& name);
// The user brings an application to the front.
void bring_to_front(platform::apps::Pid pid);

// The user grants or withdraws the Accessibility permission.
void set_trusted(bool trusted);
// Secure event input (a password field has it on).
void set_secure_input(bool on);
// The user presses or releases the key with that virtual key code.
void press_key(std::uint16_t keycode, bool down);

// The user plugs in a microphone that plays a tone; `make_default` makes it the default input.
void plug_in_microphone(const std::string& uid, const std::string& name, bool make_default);

// A test that starts and ends on the starting desktop.
class ContractTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

}  // namespace kiv::test::desktop
