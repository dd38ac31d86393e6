#pragma once
// Precompiled for the tests of the pure layers: GoogleTest and the standard library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
