// Owns the libraries' precompiled header; it defines nothing.
