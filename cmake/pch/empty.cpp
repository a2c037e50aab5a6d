// Owns the tests' precompiled header; as a program it does nothing.
int main() { return 0; }
