#pragma once
#include "platform/keyboard.hpp"
#include "support/log.hpp"
#include "keyboard_ops.hpp"
