#pragma once
// Precompiled for the server tests: GoogleTest, the server's own heavy headers (Asio
// with coroutines, fmt) and the standard library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/server_pch.hpp"
