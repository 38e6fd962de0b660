#include "corvabel_lib/run.hpp"

int main() { return corvabel_lib::run(); }
