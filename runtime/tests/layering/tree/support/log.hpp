#pragma once
#include <string>
#include "support/error.hpp"
