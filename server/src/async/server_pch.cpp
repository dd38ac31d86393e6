// The translation unit that compiles server_pch.hpp once; every folder that is not pure
// reuses that precompiled header.
