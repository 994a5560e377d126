#pragma once
#include "support/log.hpp"
