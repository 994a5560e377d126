#include "input_pool_impl.hpp"
#include "prepared_input.hpp"
#include "macos_main.hpp"
