#include "input_pool_impl.hpp"
#include "macos_main.hpp"
#include "prepared_input.hpp"
