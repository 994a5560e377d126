#include "platform/keyboard.hpp"
