#pragma once
// Precompiled for the server library: the heavy headers most modules include.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
