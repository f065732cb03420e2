// The program that owns the test programs' precompiled headers (tests/CMakeLists.txt); it does
// nothing when run.
int main() { return 0; }
