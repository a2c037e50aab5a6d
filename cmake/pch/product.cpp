// Owns the product modules' precompiled header; never linked.
