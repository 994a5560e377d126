#include "platform/keyboard.hpp"
#include "macos_main.hpp"
#include "spec.hpp"
