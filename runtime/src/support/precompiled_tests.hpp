// The precompiled header of the test programs: the program's own set plus GoogleTest and GoogleMock.
#pragma once

#include "support/precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
