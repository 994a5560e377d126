#pragma once
#include "input_pool.hpp"
