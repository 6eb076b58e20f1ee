// The program that the tests' precompiled headers are built with (tests/CMakeLists.txt);
// it does nothing.
int main() { return 0; }
