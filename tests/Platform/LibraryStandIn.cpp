// A shared library that opens but has none of the functions the program calls: built under each
// soname of a library the program opens on first use (see CMakeLists.txt).

extern "C" int mirelo_library_stand_in() {
    return 0;
}
