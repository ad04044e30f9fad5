// A library that calls a function none of the libraries it is loaded with has, as one does
// whose own dependency is of another version: it links, and its call cannot be bound.

extern "C" int mirelo_function_nowhere();

extern "C" int mirelo_calls_nowhere() {
    return mirelo_function_nowhere();
}
