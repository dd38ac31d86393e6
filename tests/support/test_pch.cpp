// The translation unit that compiles a test program's precompiled header once.
