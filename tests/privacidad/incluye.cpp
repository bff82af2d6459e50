// A program of the libraries' users: it includes the header it is built with (CABECERA) and
// does nothing else. tests/CMakeLists.txt builds it once per header; see compila.cmake.
#include CABECERA

int main() { return 0; }
