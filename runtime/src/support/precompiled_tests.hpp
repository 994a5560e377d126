// The precompiled header of the test programs: the program's own set plus GoogleTest and GoogleMock.
#pragma once

#include "support/precompiled.hpp"

// With Asio compiled separately nothing else pulls in the TLS error codes; the test fakes compare
// against them.
#include <boost/asio/ssl/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
