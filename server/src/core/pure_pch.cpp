// The translation unit that compiles pure_pch.hpp once; the pure folders reuse it.
