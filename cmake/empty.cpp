// Keeps a library folder buildable while it has no sources of its own.
